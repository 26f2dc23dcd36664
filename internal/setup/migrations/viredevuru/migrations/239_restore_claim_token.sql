-- The token an agent sent with the claim that handed a restore into a new
-- database out. An answer lost on the way leaves the job running under an
-- agent that never heard of it; the agent asks again with the same token
-- and is handed the same job, instead of the job waiting for the watchdog.
ALTER TABLE restore_to_db_jobs ADD COLUMN IF NOT EXISTS claim_token TEXT;
