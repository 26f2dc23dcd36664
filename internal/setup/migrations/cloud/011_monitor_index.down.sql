DROP INDEX IF EXISTS idx_backups_database_completed;
