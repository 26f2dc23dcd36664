ALTER TABLE agents DROP COLUMN IF EXISTS table_pitr_polled_at;
ALTER TABLE table_pitr_jobs DROP COLUMN IF EXISTS claimed_by;
DROP INDEX IF EXISTS idx_table_pitr_jobs_database_active;
DROP INDEX IF EXISTS idx_restore_to_db_jobs_target_taken;
