-- S3-compatible buckets as storage targets. The secret key is stored only in
-- the console's sealed form; '' when none is set.
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_endpoint   TEXT NOT NULL DEFAULT '';
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_bucket     TEXT NOT NULL DEFAULT '';
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_region     TEXT NOT NULL DEFAULT '';
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_access_key TEXT NOT NULL DEFAULT '';
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_secret_key TEXT NOT NULL DEFAULT '';
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS s3_use_ssl    BOOLEAN NOT NULL DEFAULT false;

ALTER TABLE storage_targets DROP CONSTRAINT IF EXISTS storage_targets_kind_check;
ALTER TABLE storage_targets ADD CONSTRAINT storage_targets_kind_check
    CHECK (kind IN ('local', 'mounted', 's3'));
