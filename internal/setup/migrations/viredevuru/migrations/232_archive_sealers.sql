-- The key provider that sealed each archived WAL file, binlog file and base
-- backup (kind and endpoint; the key id and version are in the object's
-- own metadata), as backups record theirs: an archive read after the
-- provider changed is opened with the one that sealed it. '' for files
-- archived before these columns, which are read with the provider in
-- effect until the KMS page binds them to the outgoing one.
ALTER TABLE wal_segments ADD COLUMN IF NOT EXISTS kms_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE wal_segments ADD COLUMN IF NOT EXISTS kms_endpoint TEXT NOT NULL DEFAULT '';
ALTER TABLE pitr_basebackups ADD COLUMN IF NOT EXISTS kms_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE pitr_basebackups ADD COLUMN IF NOT EXISTS kms_endpoint TEXT NOT NULL DEFAULT '';
ALTER TABLE mysql_binlog_segments ADD COLUMN IF NOT EXISTS kms_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE mysql_binlog_segments ADD COLUMN IF NOT EXISTS kms_endpoint TEXT NOT NULL DEFAULT '';
ALTER TABLE mysql_pitr_basebackups ADD COLUMN IF NOT EXISTS kms_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE mysql_pitr_basebackups ADD COLUMN IF NOT EXISTS kms_endpoint TEXT NOT NULL DEFAULT '';
