-- NOT VALID keeps jobs that already ended as timed_out.
ALTER TABLE restore_to_db_jobs DROP CONSTRAINT IF EXISTS restore_to_db_jobs_status_check;
ALTER TABLE restore_to_db_jobs ADD CONSTRAINT restore_to_db_jobs_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed')) NOT VALID;
