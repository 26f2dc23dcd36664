-- Whether the S3 bucket of the target has object lock enabled, as found by the
-- last save of the target; NULL while it has not been probed.
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_object_lock_enabled BOOLEAN;
