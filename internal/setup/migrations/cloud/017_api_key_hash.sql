-- The installation key is no longer stored: only its SHA-256 (hex) for the
-- lookup and its first 8 characters to recognise it on screen.
CREATE EXTENSION IF NOT EXISTS pgcrypto;

ALTER TABLE tenants
    ADD COLUMN api_key_hash   VARCHAR(64),
    ADD COLUMN api_key_prefix VARCHAR(8);

UPDATE tenants
   SET api_key_hash   = encode(digest(api_key, 'sha256'), 'hex'),
       api_key_prefix = left(api_key, 8)
 WHERE api_key IS NOT NULL AND api_key <> '';

CREATE UNIQUE INDEX tenants_api_key_hash_key ON tenants (api_key_hash);

ALTER TABLE tenants DROP COLUMN api_key;
