-- Sign-in moves from the tenant row to user accounts: several people per
-- tenant, each with a role, and server-side browser sessions.

CREATE TABLE users (
    id            UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id     UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    email         VARCHAR(255) NOT NULL,
    -- bcrypt; NULL or empty for accounts that sign in through an identity provider.
    password_hash VARCHAR(255),
    display_name  VARCHAR(255) NOT NULL DEFAULT '',
    is_active     BOOLEAN      NOT NULL DEFAULT true,
    mfa_secret    VARCHAR(255),
    mfa_enforced  BOOLEAN      NOT NULL DEFAULT false,
    idp_subject   VARCHAR(255),
    idp_issuer    VARCHAR(255),
    last_login_at TIMESTAMPTZ,
    created_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    -- E-mail addresses are unique across the installation, not per tenant.
    CONSTRAINT users_email_key UNIQUE (email)
);

CREATE INDEX idx_users_tenant ON users (tenant_id);

-- No check on role: the known roles are those that role_permissions grants
-- something to; an unknown role simply holds nothing.
CREATE TABLE memberships (
    user_id   UUID        NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    tenant_id UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    role      VARCHAR(20) NOT NULL,
    PRIMARY KEY (user_id, tenant_id)
);

CREATE INDEX idx_memberships_tenant ON memberships (tenant_id);

-- The browser's credential is a random token in its session cookie; only the
-- token's SHA-256 (refresh_hash) is kept here, so a copy of this table does
-- not yield a live session. The role is never stored here but read from
-- memberships on every request.
CREATE TABLE sessions (
    id              UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    user_id         UUID         NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    tenant_id       UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    refresh_hash    VARCHAR(255) NOT NULL,
    created_at      TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    expires_at      TIMESTAMPTZ  NOT NULL,
    idle_expires_at TIMESTAMPTZ  NOT NULL,
    revoked_at      TIMESTAMPTZ,
    ip              INET,
    user_agent      TEXT         NOT NULL DEFAULT ''
);

CREATE INDEX idx_sessions_user ON sessions (user_id);
CREATE INDEX idx_sessions_tenant ON sessions (tenant_id);
CREATE UNIQUE INDEX idx_sessions_refresh_hash ON sessions (refresh_hash);

-- Filled by later migrations only; read-only while the console runs.
CREATE TABLE role_permissions (
    role       VARCHAR(20)  NOT NULL,
    permission VARCHAR(100) NOT NULL,
    PRIMARY KEY (role, permission)
);

-- Every existing tenant keeps its sign-in: it becomes a user with the same
-- id, address and password, and the owner of its tenant.
INSERT INTO users (id, tenant_id, email, password_hash, display_name, is_active)
SELECT id, id, email, password_hash, name, true
  FROM tenants;

INSERT INTO memberships (user_id, tenant_id, role)
SELECT id, id, 'owner'
  FROM tenants;
