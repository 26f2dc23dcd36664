ALTER TABLE tenants DROP COLUMN IF EXISTS api_key_created_at;
