-- Forwarding of the audit trail to syslog collectors and webhooks. Each target
-- keeps a watermark (the id of the last entry delivered to it); every delivery
-- attempt leaves one row. webhook_secret holds the key only in the console's
-- encrypted form.
CREATE TABLE IF NOT EXISTS audit_export_targets (
    id              BIGSERIAL PRIMARY KEY,
    tenant_id       UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name            TEXT NOT NULL,
    type            TEXT NOT NULL CHECK (type IN ('syslog', 'webhook')),
    enabled         BOOLEAN NOT NULL DEFAULT true,
    syslog_host     TEXT,
    syslog_port     INT,
    syslog_protocol TEXT CHECK (syslog_protocol IN ('udp', 'tcp')),
    webhook_url     TEXT,
    webhook_secret  TEXT,
    last_entry_id   BIGINT NOT NULL DEFAULT 0,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_audit_export_targets_tenant ON audit_export_targets (tenant_id);

-- audit_entry_id has no foreign key: a delivery record is evidence in its own
-- right and must not block or follow changes of the audit log.
CREATE TABLE IF NOT EXISTS audit_export_deliveries (
    id             BIGSERIAL PRIMARY KEY,
    tenant_id      UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    target_id      BIGINT NOT NULL REFERENCES audit_export_targets(id) ON DELETE CASCADE,
    audit_entry_id BIGINT,
    status         TEXT NOT NULL CHECK (status IN ('delivered', 'failed')),
    error          TEXT,
    attempts       INT NOT NULL DEFAULT 1,
    delivered_at   TIMESTAMPTZ,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_audit_export_deliveries_tenant
    ON audit_export_deliveries (tenant_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_export_deliveries_target
    ON audit_export_deliveries (target_id, created_at DESC);

INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'audit_export.read'),
    ('admin',    'audit_export.read'),
    ('operator', 'audit_export.read'),
    ('auditor',  'audit_export.read'),
    ('owner',    'audit_export.write'),
    ('admin',    'audit_export.write')
ON CONFLICT DO NOTHING;
