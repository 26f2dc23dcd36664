DROP INDEX IF EXISTS idx_backups_tenant_status_completed;
DROP INDEX IF EXISTS idx_backups_tenant_db_status_completed;
DROP INDEX IF EXISTS idx_backups_tenant_db_status_started;
DROP INDEX IF EXISTS idx_backups_tenant_db_started;
