-- Record of accepted terms and privacy notices: which document version, when
-- and from where.
CREATE TABLE consent_records (
    id               UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id        UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    consent_type     VARCHAR(50) NOT NULL,
    document_version VARCHAR(50) NOT NULL,
    accepted         BOOLEAN     NOT NULL,
    ip_address       INET,
    user_agent       TEXT        NOT NULL DEFAULT '',
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_consent_records_tenant ON consent_records (tenant_id, created_at DESC);
