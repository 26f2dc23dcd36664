-- Which agent took a drill and when, so that drills of a vanished agent can
-- be found and ended.
ALTER TABLE drill_runs
    ADD COLUMN claimed_by   TEXT NOT NULL DEFAULT '',
    ADD COLUMN claimed_at   TIMESTAMPTZ,
    ADD COLUMN heartbeat_at TIMESTAMPTZ;

CREATE INDEX drill_runs_claim_heartbeat_idx
    ON drill_runs (status, claimed_at, heartbeat_at)
    WHERE status = 'running';
