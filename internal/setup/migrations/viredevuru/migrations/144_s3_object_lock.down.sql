ALTER TABLE storage_targets DROP COLUMN IF EXISTS s3_object_lock_enabled;
