ALTER TABLE backup_requests DROP CONSTRAINT IF EXISTS backup_requests_encryption_mode_check;
ALTER TABLE backup_requests DROP COLUMN IF EXISTS encryption_mode;
ALTER TABLE backups DROP COLUMN IF EXISTS key_ref;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS kms;
DROP TABLE IF EXISTS kms_config;
