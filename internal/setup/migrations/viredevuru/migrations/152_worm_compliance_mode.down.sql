ALTER TABLE storage_targets DROP CONSTRAINT IF EXISTS storage_targets_worm_retention_mode_check;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS worm_retention_mode;
