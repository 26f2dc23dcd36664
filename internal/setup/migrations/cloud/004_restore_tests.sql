-- Results of restore tests that agents run against a backup. The writer
-- always supplies the id, hence no default.
CREATE TABLE restore_tests (
    id          UUID PRIMARY KEY,
    tenant_id   UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    backup_id   UUID        REFERENCES backups(id) ON DELETE SET NULL,
    success     BOOLEAN     NOT NULL,
    duration_ms INT         NOT NULL DEFAULT 0,
    error       TEXT        NOT NULL DEFAULT '',
    tested_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX restore_tests_tenant_idx ON restore_tests (tenant_id, tested_at DESC);

GRANT SELECT, INSERT, UPDATE, DELETE ON restore_tests TO pellomar;
