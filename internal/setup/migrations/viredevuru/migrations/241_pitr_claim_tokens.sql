-- The token an agent sent with the claim that handed a PostgreSQL
-- point-in-time restore out. An answer lost on the way leaves the restore
-- running under an agent that never heard of it; the agent asks again with
-- the same token and is handed the same restore, instead of the restore
-- waiting for the watchdog.
ALTER TABLE pitr_jobs ADD COLUMN IF NOT EXISTS claim_token TEXT;
