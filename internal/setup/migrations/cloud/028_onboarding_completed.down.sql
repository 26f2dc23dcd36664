ALTER TABLE tenants DROP COLUMN IF EXISTS onboarding_completed_at;
