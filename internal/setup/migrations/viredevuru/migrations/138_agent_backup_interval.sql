-- The backup interval an agent reports: NULL unknown, 0 periodic backups off,
-- otherwise seconds. Used to tell an agent that backs up rarely from one that
-- has stopped.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS backup_interval_seconds BIGINT;
