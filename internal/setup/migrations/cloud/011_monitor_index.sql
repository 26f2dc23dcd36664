-- The missed-backup monitor and the database lists ask for the newest
-- completed backup of each database. The new index also serves every lookup
-- by database alone, so it replaces the plain one.
CREATE INDEX idx_backups_database_completed ON backups (database_id, completed_at DESC);
DROP INDEX IF EXISTS idx_backups_database;
