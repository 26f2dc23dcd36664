-- The token an agent sent with the claim that handed a drill, or an
-- on-demand backup request, out. An answer lost on the way leaves the job
-- held by an agent that never heard of it; the agent asks again with the
-- same token and is handed the same job, instead of the job waiting for the
-- watchdog.
ALTER TABLE drill_runs ADD COLUMN IF NOT EXISTS claim_token TEXT;
ALTER TABLE backup_requests ADD COLUMN IF NOT EXISTS claim_token TEXT;
