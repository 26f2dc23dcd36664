-- Restore of a backup into a new database on the agent's server. The table is
-- also created by an earlier migration of the other series; installations
-- whose schema stood past this series' start when that one was added get it
-- here. On every other installation this changes nothing.
CREATE TABLE IF NOT EXISTS restore_to_db_jobs (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id   UUID,
    database_name TEXT NOT NULL,
    engine        TEXT NOT NULL DEFAULT 'postgresql',
    target_name   TEXT NOT NULL,
    backup_id     UUID,
    status        TEXT NOT NULL DEFAULT 'pending'
        CONSTRAINT restore_to_db_jobs_status_check
        CHECK (status IN ('pending', 'running', 'success', 'failed')),
    error_message TEXT NOT NULL DEFAULT '',
    table_count   INTEGER,
    total_rows    BIGINT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    claimed_at    TIMESTAMPTZ,
    completed_at  TIMESTAMPTZ,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_restore_to_db_jobs_tenant_pending
    ON restore_to_db_jobs (tenant_id)
    WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_restore_to_db_jobs_tenant_db
    ON restore_to_db_jobs (tenant_id, database_name);
CREATE INDEX IF NOT EXISTS idx_restore_to_db_jobs_running_claim
    ON restore_to_db_jobs (claimed_at)
    WHERE status = 'running';
