-- PostgreSQL point-in-time restore requests. A job keeps the database's name
-- so that it stays meaningful after the database row is deleted.
CREATE TABLE pitr_jobs (
    id                  UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id           UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id         UUID         REFERENCES databases(id) ON DELETE SET NULL,
    database_name       VARCHAR(255) NOT NULL DEFAULT '',
    target_time         TIMESTAMPTZ  NOT NULL,
    lsn_start           VARCHAR(32)  NOT NULL DEFAULT '',
    lsn_end             VARCHAR(32)  NOT NULL DEFAULT '',
    wal_segment         VARCHAR(64)  NOT NULL DEFAULT '',
    estimated_rows_lost BIGINT       NOT NULL DEFAULT 0,
    dry_run             BOOLEAN      NOT NULL DEFAULT true,
    status              VARCHAR(20)  NOT NULL DEFAULT 'pending',
    error_message       TEXT         NOT NULL DEFAULT '',
    created_at          TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT pitr_jobs_status_check
        CHECK (status IN ('pending', 'running', 'success', 'failed', 'dry_run_complete'))
);

CREATE INDEX pitr_jobs_tenant_id_idx ON pitr_jobs (tenant_id);
CREATE INDEX pitr_jobs_created_at_idx ON pitr_jobs (created_at DESC);
