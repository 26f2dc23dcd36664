DROP INDEX IF EXISTS idx_agents_tenant_lifecycle;
ALTER TABLE agents DROP COLUMN IF EXISTS lifecycle_status;
