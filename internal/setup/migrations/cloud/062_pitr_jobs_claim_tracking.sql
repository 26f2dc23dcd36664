-- When an agent claimed a restore job, so that running jobs of a vanished
-- agent can be found.
ALTER TABLE pitr_jobs
    ADD COLUMN claimed_at TIMESTAMPTZ;

CREATE INDEX pitr_jobs_running_claim_idx ON pitr_jobs (claimed_at) WHERE status = 'running';
