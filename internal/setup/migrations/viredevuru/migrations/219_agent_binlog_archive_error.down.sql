ALTER TABLE agents DROP COLUMN IF EXISTS mysql_binlog_archive_error;
