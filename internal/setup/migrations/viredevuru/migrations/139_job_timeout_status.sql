-- The job watchdog ends jobs that have been pending or running for too long;
-- they get a state of their own so that nobody mistakes them for a failure
-- the agent reported.
ALTER TABLE drill_runs DROP CONSTRAINT IF EXISTS drill_runs_status_check;
ALTER TABLE drill_runs ADD CONSTRAINT drill_runs_status_check
    CHECK (status IN ('queued', 'running', 'success', 'failed', 'cancelled', 'timed_out'));

ALTER TABLE pitr_jobs DROP CONSTRAINT IF EXISTS pitr_jobs_status_check;
ALTER TABLE pitr_jobs ADD CONSTRAINT pitr_jobs_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed', 'dry_run_complete', 'cancelled', 'timed_out'));

ALTER TABLE pitr_basebackups DROP CONSTRAINT IF EXISTS pitr_basebackups_status_check;
ALTER TABLE pitr_basebackups ADD CONSTRAINT pitr_basebackups_status_check
    CHECK (status IN ('pending', 'uploading', 'uploaded', 'failed', 'cancelled', 'timed_out'));

ALTER TABLE mysql_pitr_restore_jobs DROP CONSTRAINT IF EXISTS mysql_pitr_restore_jobs_status_check;
ALTER TABLE mysql_pitr_restore_jobs ADD CONSTRAINT mysql_pitr_restore_jobs_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed', 'dry_run_complete', 'cancelled', 'timed_out'));

ALTER TABLE mysql_pitr_basebackups DROP CONSTRAINT IF EXISTS mysql_pitr_basebackups_status_check;
ALTER TABLE mysql_pitr_basebackups ADD CONSTRAINT mysql_pitr_basebackups_status_check
    CHECK (status IN ('pending', 'uploading', 'uploaded', 'failed', 'timed_out'));
