-- Every place a tenant's artifacts were written to. The storage target row
-- says only where new artifacts go; a backup names the location it was
-- written to, so a later change of target strands nothing, and the
-- location keeps what it takes to reach it (the S3 secret sealed as in
-- storage_targets) for as long as an artifact names it.
CREATE TABLE IF NOT EXISTS storage_locations (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    kind          TEXT NOT NULL CHECK (kind IN ('local', 'mounted', 's3')),
    path          TEXT NOT NULL DEFAULT '',
    s3_endpoint   TEXT NOT NULL DEFAULT '',
    s3_bucket     TEXT NOT NULL DEFAULT '',
    s3_region     TEXT NOT NULL DEFAULT '',
    s3_access_key TEXT NOT NULL DEFAULT '',
    s3_secret_key TEXT NOT NULL DEFAULT '',
    s3_use_ssl    BOOLEAN NOT NULL DEFAULT false,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT storage_locations_place_unique UNIQUE (tenant_id, kind, path, s3_endpoint, s3_bucket)
);

-- The places the target rows still know of: the directory or bucket in use,
-- and the bucket a directory target kept from an earlier S3 save.
INSERT INTO storage_locations (tenant_id, kind, path)
SELECT tenant_id, kind, path FROM storage_targets
 WHERE kind IN ('local', 'mounted') AND path <> ''
ON CONFLICT DO NOTHING;
INSERT INTO storage_locations (tenant_id, kind, s3_endpoint, s3_bucket, s3_region, s3_access_key, s3_secret_key,
                               s3_use_ssl)
SELECT tenant_id, 's3', COALESCE(s3_endpoint, ''), COALESCE(s3_bucket, ''), COALESCE(s3_region, ''),
       COALESCE(s3_access_key, ''), COALESCE(s3_secret_key, ''), s3_use_ssl
  FROM storage_targets
 WHERE COALESCE(s3_endpoint, '') <> '' AND COALESCE(s3_bucket, '') <> ''
ON CONFLICT DO NOTHING;

-- Where the backup's artifact was written; NULL for artifacts written
-- before this column (looked for on the active target first) and for
-- those in the console's own storage directory.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS storage_location_id UUID REFERENCES storage_locations(id);
CREATE INDEX IF NOT EXISTS idx_backups_storage_location ON backups (storage_location_id)
    WHERE storage_location_id IS NOT NULL;

-- The key provider that sealed the artifact (kind and endpoint; the key id
-- and version are in the artifact's own metadata). '' for artifacts sealed
-- before this column: those are read with the provider in effect.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS kms_provider TEXT NOT NULL DEFAULT '';
ALTER TABLE backups ADD COLUMN IF NOT EXISTS kms_endpoint TEXT NOT NULL DEFAULT '';
