-- Restores of a backup into a new database next to the source. database_id
-- and backup_id carry no foreign keys: a job outlives the rows it names.
CREATE TABLE IF NOT EXISTS restore_to_db_jobs (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id   UUID,
    database_name TEXT        NOT NULL,
    engine        TEXT        NOT NULL DEFAULT 'postgresql',
    target_name   TEXT        NOT NULL,
    backup_id     UUID,
    status        TEXT        NOT NULL DEFAULT 'pending',
    error_message TEXT        NOT NULL DEFAULT '',
    table_count   INTEGER,
    total_rows    BIGINT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    claimed_at    TIMESTAMPTZ,
    completed_at  TIMESTAMPTZ,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT restore_to_db_jobs_status_check
        CHECK (status IN ('pending', 'running', 'success', 'failed'))
);

CREATE INDEX IF NOT EXISTS idx_restore_to_db_jobs_tenant_pending
    ON restore_to_db_jobs (tenant_id)
    WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_restore_to_db_jobs_tenant_db
    ON restore_to_db_jobs (tenant_id, database_name);
CREATE INDEX IF NOT EXISTS idx_restore_to_db_jobs_running_claim
    ON restore_to_db_jobs (claimed_at)
    WHERE status = 'running';
