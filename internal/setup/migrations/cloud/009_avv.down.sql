ALTER TABLE tenants
    DROP COLUMN IF EXISTS avv_version,
    DROP COLUMN IF EXISTS avv_accepted_at;
