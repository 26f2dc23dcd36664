-- Operators pause or decommission agents; a non-active agent is refused on the
-- agent routes. Lists filter by tenant and state.
ALTER TABLE agents
    ADD COLUMN IF NOT EXISTS lifecycle_status TEXT NOT NULL DEFAULT 'active';

CREATE INDEX IF NOT EXISTS idx_agents_tenant_lifecycle ON agents (tenant_id, lifecycle_status);
