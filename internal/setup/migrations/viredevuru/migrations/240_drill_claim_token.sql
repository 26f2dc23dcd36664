-- The token an agent sent with the claim that handed a drill out. An
-- answer lost on the way leaves the drill running under an agent that never
-- heard of it; the agent asks again with the same token and is handed the
-- same drill, instead of the drill waiting for the watchdog.
ALTER TABLE drill_runs ADD COLUMN IF NOT EXISTS claim_token TEXT;
