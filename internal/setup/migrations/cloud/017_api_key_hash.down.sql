-- The plain keys cannot be recovered from their hashes: every tenant comes
-- back without a key and needs a new one.
ALTER TABLE tenants ADD COLUMN IF NOT EXISTS api_key VARCHAR(64) UNIQUE;
DROP INDEX IF EXISTS tenants_api_key_hash_key;
ALTER TABLE tenants
    DROP COLUMN IF EXISTS api_key_prefix,
    DROP COLUMN IF EXISTS api_key_hash;
DROP EXTENSION IF EXISTS pgcrypto;
