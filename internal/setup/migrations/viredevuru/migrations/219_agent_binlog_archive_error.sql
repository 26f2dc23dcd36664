-- The agent reports the last error that stopped its binlog archiver beside
-- the WAL archiver's, so that a broken MySQL or MariaDB chain shows where
-- the agent is shown, not only in its log.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS mysql_binlog_archive_error TEXT NOT NULL DEFAULT '';
