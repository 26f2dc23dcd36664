-- Actions of the service operators across tenants.
CREATE TABLE admin_events (
    id               UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    admin_email      VARCHAR(255) NOT NULL,
    action           VARCHAR(100) NOT NULL,
    target_tenant_id UUID         REFERENCES tenants(id) ON DELETE SET NULL,
    details          JSONB        NOT NULL DEFAULT '{}',
    ip_address       INET,
    created_at       TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_admin_events_created ON admin_events (created_at DESC);
CREATE INDEX idx_admin_events_target_tenant ON admin_events (target_tenant_id);
