-- Second factor: one-time recovery codes (only their SHA-256 is stored) and
-- sessions that wait for the second factor before they admit anything else.
CREATE TABLE user_recovery_codes (
    id         UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    user_id    UUID        NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    code_hash  VARCHAR(64) NOT NULL,
    used_at    TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_user_recovery_codes_user ON user_recovery_codes (user_id);

ALTER TABLE sessions
    ADD COLUMN mfa_pending BOOLEAN NOT NULL DEFAULT false;

-- The last TOTP time step accepted for the user, so that a code, once used,
-- is refused for the rest of its validity window.
ALTER TABLE users
    ADD COLUMN mfa_last_step BIGINT;
