-- When the tenant finished the first-steps guide; NULL while it is shown.
ALTER TABLE tenants
    ADD COLUMN onboarding_completed_at TIMESTAMPTZ;
