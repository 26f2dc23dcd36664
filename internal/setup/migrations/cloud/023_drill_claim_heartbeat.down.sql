DROP INDEX IF EXISTS drill_runs_claim_heartbeat_idx;
ALTER TABLE drill_runs
    DROP COLUMN IF EXISTS heartbeat_at,
    DROP COLUMN IF EXISTS claimed_at,
    DROP COLUMN IF EXISTS claimed_by;
