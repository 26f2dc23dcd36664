CREATE INDEX IF NOT EXISTS idx_backups_database ON backups (database_id);
DROP INDEX IF EXISTS idx_backups_database_completed;
