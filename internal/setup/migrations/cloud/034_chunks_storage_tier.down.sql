ALTER TABLE chunks DROP CONSTRAINT IF EXISTS chunks_storage_tier_check;
ALTER TABLE chunks DROP COLUMN IF EXISTS storage_tier;
