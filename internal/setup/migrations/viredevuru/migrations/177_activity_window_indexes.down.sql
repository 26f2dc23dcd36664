DROP INDEX IF EXISTS idx_pitr_jobs_tenant_event;
DROP INDEX IF EXISTS idx_backups_tenant_event;
DROP INDEX IF EXISTS idx_backup_requests_tenant_event;
DROP INDEX IF EXISTS idx_audit_tenant_created;
DROP INDEX IF EXISTS idx_pitr_jobs_tenant_created;
DROP INDEX IF EXISTS idx_backups_tenant_created;
DROP INDEX IF EXISTS idx_backup_requests_tenant_requested;
