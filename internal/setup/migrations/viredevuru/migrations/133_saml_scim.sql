-- SAML single sign-on (one identity-provider configuration per tenant) and the
-- bearer tokens of the SCIM provisioning endpoint.
CREATE TABLE IF NOT EXISTS saml_configs (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        UUID NOT NULL UNIQUE REFERENCES tenants(id) ON DELETE CASCADE,
    entity_id        TEXT NOT NULL,
    sso_url          TEXT NOT NULL,
    certificate      TEXT NOT NULL,
    name_id_format   TEXT NOT NULL DEFAULT 'urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress',
    sp_entity_id     TEXT NOT NULL DEFAULT '',
    groups_attribute TEXT NOT NULL DEFAULT 'memberOf',
    default_role     TEXT NOT NULL DEFAULT 'viewer',
    auto_provision   BOOLEAN NOT NULL DEFAULT false,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Only the SHA-256 of a SCIM token is stored. The role is a label shown on the
-- tokens page; SCIM operations do not depend on it.
CREATE TABLE IF NOT EXISTS scim_tokens (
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

CREATE UNIQUE INDEX IF NOT EXISTS idx_scim_tokens_hash ON scim_tokens (token_hash);
CREATE INDEX IF NOT EXISTS idx_scim_tokens_tenant ON scim_tokens (tenant_id, created_at DESC);

-- SCIM groups are kept as group/role mappings under the tenant's SAML
-- configuration, next to the OIDC mappings that hang off idp_configs. A
-- foreign key can name only one parent, so the one to idp_configs gives way
-- to triggers that remove a configuration's mappings together with it, for
-- either kind of configuration.
ALTER TABLE group_role_mappings
    DROP CONSTRAINT IF EXISTS group_role_mappings_idp_config_id_fkey;

CREATE OR REPLACE FUNCTION group_role_mappings_delete_for_config() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM group_role_mappings WHERE idp_config_id = OLD.id;
    RETURN OLD;
END;
$$;

DROP TRIGGER IF EXISTS idp_configs_delete_mappings ON idp_configs;
CREATE TRIGGER idp_configs_delete_mappings
    AFTER DELETE ON idp_configs
    FOR EACH ROW EXECUTE FUNCTION group_role_mappings_delete_for_config();

DROP TRIGGER IF EXISTS saml_configs_delete_mappings ON saml_configs;
CREATE TRIGGER saml_configs_delete_mappings
    AFTER DELETE ON saml_configs
    FOR EACH ROW EXECUTE FUNCTION group_role_mappings_delete_for_config();

INSERT INTO role_permissions (role, permission) VALUES
    ('owner', 'saml.read'),
    ('admin', 'saml.read'),
    ('owner', 'saml.write'),
    ('admin', 'saml.write'),
    ('owner', 'scim.read'),
    ('admin', 'scim.read'),
    ('owner', 'scim.write'),
    ('admin', 'scim.write')
ON CONFLICT DO NOTHING;
