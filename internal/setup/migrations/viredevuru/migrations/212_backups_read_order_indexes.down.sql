DROP INDEX IF EXISTS idx_backups_tenant_db_attempt;
CREATE INDEX idx_backups_tenant_db_attempt ON backups (tenant_id, database_id,
    (COALESCE(completed_at, started_at, created_at)) DESC);
DROP INDEX IF EXISTS idx_backups_tenant_status_completed;
DROP INDEX IF EXISTS idx_backups_tenant_db_status_completed;
DROP INDEX IF EXISTS idx_backups_tenant_db_status_started;
DROP INDEX IF EXISTS idx_backups_tenant_db_started;
