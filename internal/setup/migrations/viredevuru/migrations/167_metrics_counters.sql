-- Counters for the metrics endpoint (completed backups, enrollments, ...),
-- incremented by one upsert per event. Counting the backup history instead
-- would go backwards whenever retention prunes it.
CREATE TABLE IF NOT EXISTS metric_counters (
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    labels     TEXT NOT NULL,
    value      BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (tenant_id, name, labels)
);
