ALTER TABLE agents DROP COLUMN IF EXISTS backup_interval_seconds;
