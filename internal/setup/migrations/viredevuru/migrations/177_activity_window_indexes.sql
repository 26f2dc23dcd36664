-- The activity feed and the audit downloads read a tenant's rows of a time
-- window, newest first: these indexes find the window inside the tenant's
-- own rows, and yield the audit log in its download order.
CREATE INDEX IF NOT EXISTS idx_backup_requests_tenant_requested ON backup_requests (tenant_id, requested_at DESC);
CREATE INDEX IF NOT EXISTS idx_backups_tenant_created ON backups (tenant_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_pitr_jobs_tenant_created ON pitr_jobs (tenant_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_tenant_created ON audit_log (tenant_id, created_at DESC, id DESC);
