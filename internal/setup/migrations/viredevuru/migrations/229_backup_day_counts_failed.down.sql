DROP INDEX IF EXISTS idx_backup_day_counts_failed;
