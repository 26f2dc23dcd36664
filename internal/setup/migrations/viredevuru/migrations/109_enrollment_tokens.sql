-- Short-lived, single-use tokens that let a new agent register. Only the
-- SHA-256 of a token is kept; the plain token is shown once at creation.
-- token_hash is deliberately not unique: lookups go through the partial index
-- over tokens that are still usable.
CREATE TABLE IF NOT EXISTS enrollment_tokens (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id       UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    token_hash      TEXT NOT NULL,
    fingerprint     TEXT NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at      TIMESTAMPTZ NOT NULL,
    used_at         TIMESTAMPTZ,
    used_by_agent   TEXT,
    created_by_user TEXT,
    revoked_at      TIMESTAMPTZ,
    revoked_by_user TEXT
);

CREATE INDEX IF NOT EXISTS idx_enrollment_tokens_hash
    ON enrollment_tokens (token_hash)
    WHERE used_at IS NULL AND revoked_at IS NULL;

CREATE INDEX IF NOT EXISTS idx_enrollment_tokens_expires
    ON enrollment_tokens (expires_at)
    WHERE used_at IS NULL AND revoked_at IS NULL;
