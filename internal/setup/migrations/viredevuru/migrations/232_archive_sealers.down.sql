ALTER TABLE mysql_pitr_basebackups DROP COLUMN IF EXISTS kms_endpoint;
ALTER TABLE mysql_pitr_basebackups DROP COLUMN IF EXISTS kms_provider;
ALTER TABLE mysql_binlog_segments DROP COLUMN IF EXISTS kms_endpoint;
ALTER TABLE mysql_binlog_segments DROP COLUMN IF EXISTS kms_provider;
ALTER TABLE pitr_basebackups DROP COLUMN IF EXISTS kms_endpoint;
ALTER TABLE pitr_basebackups DROP COLUMN IF EXISTS kms_provider;
ALTER TABLE wal_segments DROP COLUMN IF EXISTS kms_endpoint;
ALTER TABLE wal_segments DROP COLUMN IF EXISTS kms_provider;
