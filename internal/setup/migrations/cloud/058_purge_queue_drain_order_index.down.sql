ALTER TABLE mysql_binlog_segments ALTER COLUMN storage_key SET DEFAULT '';
ALTER TABLE wal_segments ALTER COLUMN storage_key SET DEFAULT '';
DROP INDEX IF EXISTS idx_account_deletion_purge_queue_drain;
