DROP INDEX IF EXISTS idx_audit_tenant_id;
