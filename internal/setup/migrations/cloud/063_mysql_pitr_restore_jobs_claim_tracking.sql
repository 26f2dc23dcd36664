-- The claim time of MySQL restore jobs (present already where the table was
-- created with it) and an index over the running ones.
ALTER TABLE mysql_pitr_restore_jobs
    ADD COLUMN IF NOT EXISTS claimed_at TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS mysql_pitr_restore_jobs_running_claim_idx
    ON mysql_pitr_restore_jobs (claimed_at)
    WHERE status = 'running';
