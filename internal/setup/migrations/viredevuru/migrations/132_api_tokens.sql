-- Bearer tokens for the public API. Only the SHA-256 of a token is stored;
-- the token text is shown once when it is created. A token carries its own
-- role, limited to the three roles that scripts may act with.
CREATE TABLE IF NOT EXISTS api_tokens (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name         TEXT NOT NULL,
    token_hash   TEXT NOT NULL,
    prefix       TEXT NOT NULL,
    role         TEXT NOT NULL CHECK (role IN ('viewer', 'operator', 'admin')),
    created_by   UUID REFERENCES users(id) ON DELETE SET NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at   TIMESTAMPTZ,
    last_used_at TIMESTAMPTZ,
    revoked_at   TIMESTAMPTZ
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_api_tokens_hash ON api_tokens (token_hash);
CREATE INDEX IF NOT EXISTS idx_api_tokens_tenant ON api_tokens (tenant_id, created_at DESC);

INSERT INTO role_permissions (role, permission) VALUES
    ('owner', 'api_tokens.read'),
    ('admin', 'api_tokens.read'),
    ('owner', 'api_tokens.write'),
    ('admin', 'api_tokens.write')
ON CONFLICT DO NOTHING;
