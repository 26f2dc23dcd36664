DROP INDEX IF EXISTS idx_backups_prune_started;
ALTER TABLE backups DROP COLUMN IF EXISTS prune_started_at;
