ALTER TABLE databases ADD COLUMN IF NOT EXISTS is_active BOOLEAN NOT NULL DEFAULT true;

UPDATE databases SET is_active = (lifecycle_status = 'active');

ALTER TABLE databases DROP COLUMN IF EXISTS lifecycle_status;
DROP TYPE IF EXISTS database_lifecycle_status;
