-- The token an agent sent with the claim that handed a PostgreSQL
-- point-in-time restore, a base backup, or a restore of single tables, out.
-- An answer lost on the way leaves the job running (uploading) under an
-- agent that never heard of it; the agent asks again with the same token
-- and is handed the same job, instead of the job waiting for the watchdog.
ALTER TABLE pitr_jobs ADD COLUMN IF NOT EXISTS claim_token TEXT;
ALTER TABLE pitr_basebackups ADD COLUMN IF NOT EXISTS claim_token TEXT;
ALTER TABLE table_pitr_jobs ADD COLUMN IF NOT EXISTS claim_token TEXT;
