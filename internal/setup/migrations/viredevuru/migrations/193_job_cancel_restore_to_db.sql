-- Operators can cancel a restore into a new database; one that no agent has
-- picked up yet ends as cancelled at once.
ALTER TABLE restore_to_db_jobs DROP CONSTRAINT IF EXISTS restore_to_db_jobs_status_check;
ALTER TABLE restore_to_db_jobs ADD CONSTRAINT restore_to_db_jobs_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed', 'timed_out', 'cancelled'));

-- A resumed control (both flags false) still reaches the agents for a while
-- after its last write; the heartbeat finds those rows by this index.
CREATE INDEX IF NOT EXISTS idx_job_control_tenant_updated ON job_control (tenant_id, updated_at);
