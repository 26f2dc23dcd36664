-- Self-hosted installations run as the 'enterprise' tier (the setup tool
-- creates the first tenant with it), so the tier check admits it again.
ALTER TABLE tenants DROP CONSTRAINT IF EXISTS tenants_tier_check;
ALTER TABLE tenants ADD CONSTRAINT tenants_tier_check
    CHECK (tier IN ('free', 'solo', 'starter', 'pro', 'business', 'enterprise'));
