DROP INDEX IF EXISTS idx_backups_tenant_db_status;
DROP INDEX IF EXISTS idx_backups_tenant_db_attempt;
