-- On-demand backup requests. The table is also created by an earlier
-- migration of the other series; installations whose schema stood past this
-- series' start when that one was added get it here, with the same indexes.
-- Everywhere else this changes nothing.
CREATE TABLE IF NOT EXISTS backup_requests (
    request_id    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_name TEXT        NOT NULL,
    status        TEXT        NOT NULL DEFAULT 'pending',
    requested_by  TEXT        NOT NULL DEFAULT '',
    requested_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    claimed_by    TEXT        NOT NULL DEFAULT '',
    claimed_at    TIMESTAMPTZ,
    completed_at  TIMESTAMPTZ,
    success       BOOLEAN,
    error         TEXT        NOT NULL DEFAULT ''
);

-- At most one pending request per database and tenant.
CREATE UNIQUE INDEX IF NOT EXISTS idx_backup_requests_one_pending
    ON backup_requests (tenant_id, database_name)
    WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_backup_requests_tenant_pending
    ON backup_requests (tenant_id)
    WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_backup_requests_tenant_db
    ON backup_requests (tenant_id, database_name);
