DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM tenants WHERE tier = 'solo') THEN
        RAISE EXCEPTION 'cannot remove tier solo: tenants with tier solo exist';
    END IF;
END
$$;

ALTER TABLE tenants DROP CONSTRAINT IF EXISTS tenants_tier_check;
ALTER TABLE tenants ADD CONSTRAINT tenants_tier_check
    CHECK (tier IN ('free', 'starter', 'pro', 'business', 'enterprise'));
