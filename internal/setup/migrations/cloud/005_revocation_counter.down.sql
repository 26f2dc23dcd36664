ALTER TABLE tenants DROP COLUMN IF EXISTS token_revocation_counter;
