ALTER TABLE agents DROP COLUMN IF EXISTS wal_archive_error;
ALTER TABLE agents DROP COLUMN IF EXISTS wal_archive_enabled;
