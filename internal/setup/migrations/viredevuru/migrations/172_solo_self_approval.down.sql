ALTER TABLE approval_requests DROP COLUMN IF EXISTS self_approved;
ALTER TABLE tenants DROP COLUMN IF EXISTS solo_self_approval_enabled;
