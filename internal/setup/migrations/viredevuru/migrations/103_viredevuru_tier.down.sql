-- Narrowing the check again would make every enterprise tenant invalid; refuse
-- with a clear message instead of failing on the constraint.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM tenants WHERE tier = 'enterprise') THEN
        RAISE EXCEPTION 'cannot remove tier enterprise: tenants with tier enterprise exist';
    END IF;
END
$$;

ALTER TABLE tenants DROP CONSTRAINT IF EXISTS tenants_tier_check;
ALTER TABLE tenants ADD CONSTRAINT tenants_tier_check
    CHECK (tier IN ('free', 'solo', 'starter', 'pro', 'business'));
