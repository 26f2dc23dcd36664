DROP TRIGGER IF EXISTS backup_day_counts_totals_insert ON backup_day_counts;
DROP TRIGGER IF EXISTS backup_day_counts_totals_update ON backup_day_counts;
DROP TRIGGER IF EXISTS backup_day_counts_totals_delete ON backup_day_counts;
DROP TRIGGER IF EXISTS backup_day_counts_totals_truncate ON backup_day_counts;
DROP FUNCTION IF EXISTS backup_day_totals_apply();
DROP FUNCTION IF EXISTS backup_day_totals_clear();
DROP TABLE IF EXISTS backup_day_totals;
DROP INDEX IF EXISTS idx_backup_day_counts_failed;
DROP INDEX IF EXISTS idx_backup_day_counts_database;
