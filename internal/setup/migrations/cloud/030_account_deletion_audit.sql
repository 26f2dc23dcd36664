-- Evidence that an account was deleted on request. The row must outlive the
-- tenant, so tenant_id carries no foreign key, and the address is kept only
-- as its SHA-256.
CREATE TABLE account_deletion_audit_log (
    id           UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id    UUID         NOT NULL,
    email_hash   VARCHAR(64)  NOT NULL,
    requested_at TIMESTAMPTZ  NOT NULL,
    deleted_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    requested_by VARCHAR(255) NOT NULL DEFAULT '',
    reason       TEXT         NOT NULL DEFAULT '',
    details      JSONB        NOT NULL DEFAULT '{}'
);

CREATE INDEX idx_account_deletion_audit_log_tenant ON account_deletion_audit_log (tenant_id);
CREATE INDEX idx_account_deletion_audit_log_deleted ON account_deletion_audit_log (deleted_at DESC);
