DROP INDEX IF EXISTS pitr_basebackups_one_active;
ALTER TABLE pitr_basebackups DROP COLUMN IF EXISTS claimed_by;
