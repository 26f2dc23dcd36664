-- Restore drills: an agent restores a backup into a throwaway database and
-- measures how long recovery takes. Drills name their database by name within
-- the tenant, so a drill stays readable after the database row is deleted.
CREATE TABLE drill_runs (
    drill_id      UUID PRIMARY KEY,
    tenant_id     UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_name TEXT        NOT NULL,
    backup_id     UUID        REFERENCES backups(id) ON DELETE SET NULL,
    status        TEXT        NOT NULL DEFAULT 'queued',
    started_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    completed_at  TIMESTAMPTZ,
    rto_ms        INTEGER     NOT NULL DEFAULT 0,
    db_size_bytes BIGINT      NOT NULL DEFAULT 0,
    rows_asserted INTEGER     NOT NULL DEFAULT 0,
    success       BOOLEAN,
    error         TEXT        NOT NULL DEFAULT '',
    CONSTRAINT drill_runs_status_check CHECK (status IN ('queued', 'running', 'success', 'failed')),
    CONSTRAINT drill_runs_rto_ms_check CHECK (rto_ms >= 0),
    CONSTRAINT drill_runs_db_size_bytes_check CHECK (db_size_bytes >= 0),
    CONSTRAINT drill_runs_rows_asserted_check CHECK (rows_asserted >= 0)
);

-- At most one drill per database is queued or running; a second one fails
-- on this index instead of racing the first.
CREATE UNIQUE INDEX drill_runs_one_active_per_database
    ON drill_runs (tenant_id, database_name)
    WHERE status IN ('queued', 'running');

CREATE INDEX drill_runs_tenant_started_idx ON drill_runs (tenant_id, started_at DESC);

GRANT SELECT, INSERT, UPDATE, DELETE ON drill_runs TO pellomar;
