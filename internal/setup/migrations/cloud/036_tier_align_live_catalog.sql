-- The tier check follows the published price list: 'solo' joins, and
-- 'enterprise' is no longer sold. Tenants on 'enterprise' would have to be
-- moved by hand first, so the migration stops instead of rewriting them.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM tenants WHERE tier = 'enterprise') THEN
        RAISE EXCEPTION 'tier enterprise is no longer offered: % tenant(s) still have it; move them to another tier first',
            (SELECT count(*) FROM tenants WHERE tier = 'enterprise');
    END IF;
END
$$;

ALTER TABLE tenants DROP CONSTRAINT IF EXISTS tenants_tier_check;
ALTER TABLE tenants ADD CONSTRAINT tenants_tier_check
    CHECK (tier IN ('free', 'solo', 'starter', 'pro', 'business'));
