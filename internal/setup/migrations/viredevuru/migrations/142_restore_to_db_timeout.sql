-- The job watchdog ends restores into a new database whose agent claimed them
-- and then went quiet.
ALTER TABLE restore_to_db_jobs DROP CONSTRAINT IF EXISTS restore_to_db_jobs_status_check;
ALTER TABLE restore_to_db_jobs ADD CONSTRAINT restore_to_db_jobs_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed', 'timed_out'));
