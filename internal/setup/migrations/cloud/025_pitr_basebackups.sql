-- Physical base backups for PostgreSQL point-in-time recovery: one job per
-- base backup, created by the console and claimed by an agent.
CREATE TABLE pitr_basebackups (
    id                    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id             UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id           UUID        NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    status                TEXT        NOT NULL DEFAULT 'pending',
    physical_engine       TEXT        NOT NULL DEFAULT 'pg_basebackup',
    allow_existing_pgdata BOOLEAN     NOT NULL DEFAULT false,
    bytes_uploaded        BIGINT      NOT NULL DEFAULT 0,
    checksum              TEXT,
    error_message         TEXT,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    completed_at          TIMESTAMPTZ,
    CONSTRAINT pitr_basebackups_status_check
        CHECK (status IN ('pending', 'uploading', 'uploaded', 'failed'))
);

CREATE INDEX pitr_basebackups_tenant_status_idx ON pitr_basebackups (tenant_id, status, created_at);
CREATE INDEX pitr_basebackups_tenant_db_idx ON pitr_basebackups (tenant_id, database_id, created_at DESC);
