-- The token an agent sent with the claim that handed a MySQL PITR restore,
-- or a MySQL base dump, out. An answer lost on the way leaves the job held
-- by an agent that never heard of it; the agent asks again with the same
-- token and is handed the same job, instead of the job waiting for the
-- watchdog.
ALTER TABLE mysql_pitr_restore_jobs ADD COLUMN IF NOT EXISTS claim_token TEXT;
ALTER TABLE mysql_pitr_basebackups ADD COLUMN IF NOT EXISTS claim_token TEXT;
