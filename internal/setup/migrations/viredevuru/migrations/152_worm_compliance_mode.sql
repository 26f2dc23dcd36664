-- Object-lock retention mode of new artifacts on a locked bucket. GOVERNANCE
-- can be lifted by privileged users; COMPLIANCE cannot be shortened by anyone.
ALTER TABLE storage_targets
    ADD COLUMN IF NOT EXISTS worm_retention_mode TEXT NOT NULL DEFAULT 'GOVERNANCE';

ALTER TABLE storage_targets DROP CONSTRAINT IF EXISTS storage_targets_worm_retention_mode_check;
ALTER TABLE storage_targets ADD CONSTRAINT storage_targets_worm_retention_mode_check
    CHECK (worm_retention_mode IN ('GOVERNANCE', 'COMPLIANCE'));
