DROP INDEX IF EXISTS idx_backups_tenant_status;
