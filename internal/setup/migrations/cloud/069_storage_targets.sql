-- Where a tenant's backup artifacts are written: a local directory, a mounted
-- network path or an S3 bucket. One row per tenant; saving replaces it, and
-- at most one row of a tenant is active.
CREATE TABLE storage_targets (
    tenant_id         UUID        PRIMARY KEY REFERENCES tenants(id) ON DELETE CASCADE,
    kind              TEXT        NOT NULL DEFAULT 'local',
    path              TEXT        NOT NULL DEFAULT '',
    active            BOOLEAN     NOT NULL DEFAULT false,
    status            VARCHAR(20) NOT NULL DEFAULT 'configured',
    config            JSONB       NOT NULL,
    last_preflight_ok BOOLEAN,
    last_preflight_at TIMESTAMPTZ,
    preflight_error   TEXT        NOT NULL DEFAULT '',
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT storage_targets_kind_check CHECK (kind IN ('local', 'mounted', 's3'))
);

CREATE UNIQUE INDEX storage_targets_tenant_active_unique
    ON storage_targets (tenant_id)
    WHERE active;
