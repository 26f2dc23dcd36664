-- The regenerated hashes stay: they match no key and are harmless.
ALTER TABLE tenants ALTER COLUMN api_key_hash DROP NOT NULL;
