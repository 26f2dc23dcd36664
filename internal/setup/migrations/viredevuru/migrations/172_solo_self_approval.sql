-- Solo mode: a tenant with a single administrator may decide its own approval
-- requests (with a reason); such decisions are marked.
ALTER TABLE tenants ADD COLUMN IF NOT EXISTS solo_self_approval_enabled BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE approval_requests ADD COLUMN IF NOT EXISTS self_approved BOOLEAN NOT NULL DEFAULT false;
