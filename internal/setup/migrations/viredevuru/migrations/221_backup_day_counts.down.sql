DROP TRIGGER IF EXISTS backups_day_counts_insert ON backups;
DROP TRIGGER IF EXISTS backups_day_counts_update ON backups;
DROP TRIGGER IF EXISTS backups_day_counts_delete ON backups;
DROP TRIGGER IF EXISTS backups_day_counts_truncate ON backups;
DROP FUNCTION IF EXISTS backup_day_counts_clear();
DROP FUNCTION IF EXISTS backup_day_counts_apply();
DROP TABLE IF EXISTS backup_day_counts;
DROP INDEX IF EXISTS idx_backups_tenant_started;
