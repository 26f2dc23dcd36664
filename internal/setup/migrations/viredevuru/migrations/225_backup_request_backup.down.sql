DROP INDEX IF EXISTS idx_backup_requests_backup;
ALTER TABLE backup_requests DROP COLUMN IF EXISTS backup_id;
