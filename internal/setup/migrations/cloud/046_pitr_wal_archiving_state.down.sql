ALTER TABLE databases DROP COLUMN IF EXISTS wal_archive_enabled;
