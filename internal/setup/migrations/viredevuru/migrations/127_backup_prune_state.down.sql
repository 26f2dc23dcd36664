DELETE FROM role_permissions WHERE permission IN ('retention.read', 'retention.write');
DROP INDEX IF EXISTS idx_backups_pruned;
ALTER TABLE backups DROP COLUMN IF EXISTS prune_reason;
ALTER TABLE backups DROP COLUMN IF EXISTS pruned_at;
