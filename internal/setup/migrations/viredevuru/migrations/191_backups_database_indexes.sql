-- The database list, its evidence and history read each database's newest
-- backups of a tenant by attempt time, of any status and of one status
-- (its newest success). The attempt time is the expression those
-- statements order by.
CREATE INDEX IF NOT EXISTS idx_backups_tenant_db_attempt ON backups (tenant_id, database_id,
    (COALESCE(completed_at, started_at, created_at)) DESC);
CREATE INDEX IF NOT EXISTS idx_backups_tenant_db_status ON backups (tenant_id, database_id, status,
    (COALESCE(completed_at, started_at, created_at)) DESC);
