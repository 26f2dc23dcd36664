-- The missed-backup monitor and the database lists ask for the newest
-- completed backup of each database.
CREATE INDEX idx_backups_database_completed ON backups (database_id, completed_at DESC);
