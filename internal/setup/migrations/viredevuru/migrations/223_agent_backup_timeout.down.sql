ALTER TABLE backups DROP COLUMN IF EXISTS timed_out_at;
ALTER TABLE agents DROP COLUMN IF EXISTS backup_timeout_seconds;
