-- RPO/RTO targets per database. A database without a row uses 24 hours and
-- 60 minutes. Values are validated by the writers, not here.
CREATE TABLE IF NOT EXISTS compliance_targets (
    id          UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id   UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id UUID NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    rpo_hours   INTEGER NOT NULL DEFAULT 24,
    rto_minutes INTEGER NOT NULL DEFAULT 60,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT compliance_targets_tenant_database_key UNIQUE (tenant_id, database_id)
);

CREATE INDEX IF NOT EXISTS idx_compliance_targets_tenant ON compliance_targets (tenant_id);
