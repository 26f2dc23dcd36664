-- Sign-in events for abuse detection. The e-mail address of an attempt is
-- kept only as its SHA-256, so failed attempts do not collect addresses.
CREATE TABLE auth_events (
    id         UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id  UUID        REFERENCES tenants(id) ON DELETE CASCADE,
    event_type VARCHAR(50) NOT NULL,
    success    BOOLEAN     NOT NULL DEFAULT false,
    email_hash VARCHAR(64) NOT NULL DEFAULT '',
    ip_address INET,
    user_agent TEXT        NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_auth_events_tenant_created ON auth_events (tenant_id, created_at DESC);
CREATE INDEX idx_auth_events_ip_created ON auth_events (ip_address, created_at DESC);

GRANT SELECT, INSERT ON auth_events TO pellomar;
