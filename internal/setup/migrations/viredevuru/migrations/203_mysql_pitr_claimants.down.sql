DROP INDEX IF EXISTS mysql_pitr_restore_jobs_one_active;
DROP INDEX IF EXISTS mysql_pitr_basebackups_one_active;
ALTER TABLE mysql_pitr_restore_jobs DROP COLUMN IF EXISTS claimed_by;
ALTER TABLE mysql_pitr_basebackups DROP COLUMN IF EXISTS claimed_by;
