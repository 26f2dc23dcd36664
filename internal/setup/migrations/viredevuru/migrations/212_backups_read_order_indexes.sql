-- The cockpit, the status strip and the database list read backups by
-- start time and by completion time; these indexes carry exactly the
-- orders those statements ask for (NULLs last), so that each database's
-- newest rows, and the tenant's newest successes, are read from the top of
-- an index instead of from the whole table.
-- Per database by start time: its newest outcomes for the strip and its
-- newest backup's status. The status rides along so that the strip is
-- read from the index alone.
CREATE INDEX IF NOT EXISTS idx_backups_tenant_db_started ON backups (tenant_id, database_id,
    started_at DESC NULLS LAST) INCLUDE (status);
-- Per database and status by start time: its newest failure, its failures
-- of the last day, a later success that resolves one.
CREATE INDEX IF NOT EXISTS idx_backups_tenant_db_status_started ON backups (tenant_id, database_id, status,
    started_at DESC NULLS LAST);
-- Per database and status by completion time: its newest success.
CREATE INDEX IF NOT EXISTS idx_backups_tenant_db_status_completed ON backups (tenant_id, database_id, status,
    completed_at DESC NULLS LAST);
-- Per tenant and status by completion time: the newest successes of all
-- databases, for the newest evidence and the recent events.
CREATE INDEX IF NOT EXISTS idx_backups_tenant_status_completed ON backups (tenant_id, status,
    completed_at DESC NULLS LAST);
-- The history of the database list reads each database's newest backups by
-- attempt time for their status and completion time only: the index by
-- attempt time carries the columns, so that the history is read from the
-- index alone.
DROP INDEX IF EXISTS idx_backups_tenant_db_attempt;
CREATE INDEX idx_backups_tenant_db_attempt ON backups (tenant_id, database_id,
    (COALESCE(completed_at, started_at, created_at)) DESC) INCLUDE (status, completed_at, started_at, created_at);
