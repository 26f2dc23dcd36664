DROP INDEX IF EXISTS idx_job_control_tenant_updated;
-- NOT VALID keeps jobs that already ended as cancelled.
ALTER TABLE restore_to_db_jobs DROP CONSTRAINT IF EXISTS restore_to_db_jobs_status_check;
ALTER TABLE restore_to_db_jobs ADD CONSTRAINT restore_to_db_jobs_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed', 'timed_out')) NOT VALID;
