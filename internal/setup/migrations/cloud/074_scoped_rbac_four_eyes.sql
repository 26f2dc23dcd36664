-- Narrowing a member's reach to chosen databases or agents, and actions that
-- need the approval of a second person before they run.
CREATE TABLE role_scopes (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    user_id     UUID        NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    scope_type  VARCHAR(20) NOT NULL,
    scope_value TEXT        NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT role_scopes_scope_type_check CHECK (scope_type IN ('database', 'agent')),
    CONSTRAINT role_scopes_tenant_id_user_id_scope_type_scope_value_key
        UNIQUE (tenant_id, user_id, scope_type, scope_value)
);

CREATE INDEX idx_role_scopes_user ON role_scopes (user_id);

CREATE TABLE action_approvals (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id    UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    action       VARCHAR(100) NOT NULL,
    payload      JSONB        NOT NULL DEFAULT '{}',
    status       VARCHAR(20)  NOT NULL DEFAULT 'pending',
    requested_by UUID         REFERENCES users(id) ON DELETE SET NULL,
    approved_by  UUID         REFERENCES users(id) ON DELETE SET NULL,
    reason       TEXT         NOT NULL DEFAULT '',
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    expires_at   TIMESTAMPTZ,
    decided_at   TIMESTAMPTZ,
    CONSTRAINT action_approvals_status_check
        CHECK (status IN ('pending', 'approved', 'rejected', 'expired', 'executed')),
    -- Four eyes: nobody approves their own request.
    CONSTRAINT action_approvals_four_eyes_check CHECK (approved_by <> requested_by)
);

CREATE INDEX idx_action_approvals_tenant_status ON action_approvals (tenant_id, status, created_at DESC);
