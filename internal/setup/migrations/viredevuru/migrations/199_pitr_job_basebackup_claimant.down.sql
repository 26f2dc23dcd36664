DROP INDEX IF EXISTS pitr_jobs_one_active;
ALTER TABLE pitr_jobs DROP COLUMN IF EXISTS claimed_by;
ALTER TABLE pitr_jobs DROP COLUMN IF EXISTS basebackup_id;
