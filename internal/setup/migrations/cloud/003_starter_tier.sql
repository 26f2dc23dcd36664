-- A smaller paid tier between free and pro.
ALTER TABLE tenants DROP CONSTRAINT IF EXISTS tenants_tier_check;
ALTER TABLE tenants ADD CONSTRAINT tenants_tier_check
    CHECK (tier IN ('free', 'starter', 'pro', 'business', 'enterprise'));
