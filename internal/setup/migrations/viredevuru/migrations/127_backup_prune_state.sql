-- Pruning removes the artifact but keeps the backup row and its status, so the
-- history stays complete; these columns record when and why.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS pruned_at    TIMESTAMPTZ;
ALTER TABLE backups ADD COLUMN IF NOT EXISTS prune_reason TEXT NOT NULL DEFAULT '';

CREATE INDEX IF NOT EXISTS idx_backups_pruned
    ON backups (tenant_id, pruned_at)
    WHERE pruned_at IS NOT NULL;

INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'retention.read'),
    ('admin',    'retention.read'),
    ('operator', 'retention.read'),
    ('auditor',  'retention.read'),
    ('viewer',   'retention.read'),
    ('owner',    'retention.write'),
    ('admin',    'retention.write'),
    ('operator', 'retention.write')
ON CONFLICT DO NOTHING;
