-- Groups that identity systems keep through SCIM, one namespace of names per
-- tenant, with their members. A member's role in the tenant follows from
-- the roles of its groups.
CREATE TABLE IF NOT EXISTS scim_groups (
    id           UUID PRIMARY KEY,
    tenant_id    UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    external_id  TEXT,
    display_name VARCHAR(255) NOT NULL,
    role         VARCHAR(20) NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, display_name)
);

CREATE TABLE IF NOT EXISTS scim_group_members (
    group_id UUID NOT NULL REFERENCES scim_groups(id) ON DELETE CASCADE,
    user_id  UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, user_id)
);

-- A member's groups are looked up when its role is worked out again.
CREATE INDEX IF NOT EXISTS idx_scim_group_members_user ON scim_group_members (user_id);
