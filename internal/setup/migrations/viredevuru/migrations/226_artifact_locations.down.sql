ALTER TABLE backups DROP COLUMN IF EXISTS kms_endpoint;
ALTER TABLE backups DROP COLUMN IF EXISTS kms_provider;
DROP INDEX IF EXISTS idx_backups_storage_location;
ALTER TABLE backups DROP COLUMN IF EXISTS storage_location_id;
DROP TABLE IF EXISTS storage_locations;
