-- The kind check stays as it is: the storage-target table admits S3 targets
-- from its start.
ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_use_ssl;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_secret_key;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_access_key;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_region;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_bucket;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_endpoint;
