-- Refuse rather than leave tenants outside the narrower check.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM tenants WHERE tier = 'starter') THEN
        RAISE EXCEPTION 'cannot remove tier starter: tenants with tier starter exist';
    END IF;
END
$$;

ALTER TABLE tenants DROP CONSTRAINT IF EXISTS tenants_tier_check;
ALTER TABLE tenants ADD CONSTRAINT tenants_tier_check
    CHECK (tier IN ('free', 'pro', 'business', 'enterprise'));
