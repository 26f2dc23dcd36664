-- The installation key becomes mandatory. A tenant that still has no key hash
-- gets a random one that no key can match (prefix 'regen-'), so it has no
-- working key until an operator issues a new one in the console.
UPDATE tenants
   SET api_key_hash   = encode(gen_random_bytes(32), 'hex'),
       api_key_prefix = 'regen-'
 WHERE api_key_hash IS NULL OR api_key_hash = '';

ALTER TABLE tenants ALTER COLUMN api_key_hash SET NOT NULL;

-- Agent requests look the tenant up by this hash on every call.
CREATE UNIQUE INDEX IF NOT EXISTS tenants_api_key_hash_key ON tenants (api_key_hash);
