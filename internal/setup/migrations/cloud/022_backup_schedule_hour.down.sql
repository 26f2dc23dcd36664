ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_backup_schedule_hour_check;
ALTER TABLE databases DROP COLUMN IF EXISTS backup_schedule_hour;
