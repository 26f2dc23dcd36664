-- Sign-ins that left for an identity provider and have not come back yet,
-- shared by every console node so that the return may reach any of them.
-- The key is the SHA-256 of the state (OIDC) or the request id (SAML); the
-- secret is the sealed PKCE verifier. A row is taken once, by deleting it.
CREATE TABLE IF NOT EXISTS sso_pending (
    key_hash   TEXT PRIMARY KEY,
    kind       TEXT NOT NULL CHECK (kind IN ('oidc', 'saml')),
    config_id  UUID NOT NULL,
    secret     TEXT NOT NULL DEFAULT '',
    expires_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_sso_pending_expires ON sso_pending (expires_at);
