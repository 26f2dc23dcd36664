-- Per-database scopes narrow a member to chosen databases on top of the role.
-- scope_id has no foreign key, so a scope row outlives a deleted database.
CREATE TABLE IF NOT EXISTS membership_scopes (
    id                 BIGSERIAL PRIMARY KEY,
    membership_user_id UUID NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    tenant_id          UUID NOT NULL,
    scope_type         TEXT NOT NULL DEFAULT 'database' CHECK (scope_type IN ('database')),
    scope_id           UUID NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (membership_user_id, tenant_id, scope_type, scope_id)
);

CREATE INDEX IF NOT EXISTS idx_membership_scopes_user
    ON membership_scopes (membership_user_id, tenant_id);
CREATE INDEX IF NOT EXISTS idx_membership_scopes_scope
    ON membership_scopes (scope_type, scope_id);

-- Four-eyes approval of risky actions. The user references carry no delete
-- rule on purpose: a user who requested or decided an approval stays, so the
-- record of who asked and who agreed cannot disappear. Deleting the whole
-- tenant removes its requests together with its users.
CREATE TABLE IF NOT EXISTS approval_requests (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    requester_id  UUID NOT NULL REFERENCES users(id),
    approver_id   UUID REFERENCES users(id),
    action        TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    resource_id   TEXT NOT NULL,
    details       JSONB NOT NULL DEFAULT '{}'::jsonb,
    status        TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'approved', 'rejected', 'cancelled')),
    reason        TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    decided_at    TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS idx_approval_requests_tenant_status
    ON approval_requests (tenant_id, status);
CREATE INDEX IF NOT EXISTS idx_approval_requests_requester
    ON approval_requests (requester_id);

INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'rbac_scopes.write'),
    ('admin',    'rbac_scopes.write'),
    ('owner',    'approval.manage'),
    ('admin',    'approval.manage'),
    ('owner',    'approval.read'),
    ('admin',    'approval.read'),
    ('operator', 'approval.read');
