-- Restores of single tables from a point-in-time window, into a new table, a
-- separate database or an SQL dump. Nothing here prevents two active jobs for
-- one database; the request handlers decide that.
CREATE TABLE IF NOT EXISTS table_pitr_jobs (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id   UUID REFERENCES databases(id) ON DELETE SET NULL,
    database_name TEXT NOT NULL,
    engine        TEXT NOT NULL DEFAULT 'postgresql',
    target_time   TIMESTAMPTZ NOT NULL,
    tables        JSONB NOT NULL,
    destination   TEXT NOT NULL
        CONSTRAINT table_pitr_jobs_destination_check
        CHECK (destination IN ('new_table', 'separate_db', 'sql_dump')),
    target_name   TEXT NOT NULL DEFAULT '',
    overwrite     BOOLEAN NOT NULL DEFAULT false,
    status        TEXT NOT NULL DEFAULT 'pending'
        CONSTRAINT table_pitr_jobs_status_check
        CHECK (status IN ('pending', 'running', 'success', 'failed', 'timed_out')),
    error_message TEXT NOT NULL DEFAULT '',
    table_count   INTEGER,
    total_rows    BIGINT,
    audit_summary JSONB,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    claimed_at    TIMESTAMPTZ,
    completed_at  TIMESTAMPTZ,
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE table_pitr_jobs IS
    'Granularer Tabellen-PITR-Restore: einzelne Tabellen aus einem PITR-Fenster wiederherstellen.';

CREATE INDEX IF NOT EXISTS idx_table_pitr_jobs_tenant
    ON table_pitr_jobs (tenant_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_table_pitr_jobs_pending
    ON table_pitr_jobs (tenant_id, status, created_at ASC)
    WHERE status = 'pending';
