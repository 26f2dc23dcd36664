ALTER TABLE backup_manifests DROP CONSTRAINT IF EXISTS backup_manifests_state_check;
ALTER TABLE backup_manifests
    DROP COLUMN IF EXISTS updated_at,
    DROP COLUMN IF EXISTS state;
