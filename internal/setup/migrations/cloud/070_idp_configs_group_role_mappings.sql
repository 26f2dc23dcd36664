-- Single sign-on through an OpenID Connect identity provider: at most one
-- configuration per tenant, and the provider's groups that map to roles.
CREATE TABLE idp_configs (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID          NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    issuer         VARCHAR(2048) NOT NULL,
    client_id      VARCHAR(255)  NOT NULL,
    client_secret  VARCHAR(2048) NOT NULL,
    scopes         VARCHAR(1024) NOT NULL DEFAULT 'openid profile email',
    groups_claim   VARCHAR(255)  NOT NULL DEFAULT 'groups',
    default_role   VARCHAR(20)   NOT NULL DEFAULT 'viewer',
    auto_provision BOOLEAN       NOT NULL DEFAULT false,
    created_at     TIMESTAMPTZ   NOT NULL DEFAULT NOW(),
    CONSTRAINT idp_configs_tenant_id_key UNIQUE (tenant_id)
);

CREATE INDEX idx_idp_configs_tenant ON idp_configs (tenant_id);
CREATE INDEX idx_idp_configs_issuer ON idp_configs (issuer);

CREATE TABLE group_role_mappings (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    idp_config_id UUID         NOT NULL REFERENCES idp_configs(id) ON DELETE CASCADE,
    group_name    VARCHAR(255) NOT NULL,
    role          VARCHAR(20)  NOT NULL,
    CONSTRAINT group_role_mappings_idp_config_id_group_name_key UNIQUE (idp_config_id, group_name)
);

CREATE INDEX idx_group_role_mappings_config ON group_role_mappings (idp_config_id);

-- One identity at a provider belongs to at most one user.
CREATE UNIQUE INDEX idx_users_idp_identity
    ON users (idp_issuer, idp_subject)
    WHERE idp_issuer IS NOT NULL AND idp_subject IS NOT NULL;
