-- Staged agent upgrades: each agent follows a channel ('stable' or 'canary',
-- checked by the store), and each tenant promotes one target version per
-- channel.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS upgrade_channel TEXT NOT NULL DEFAULT 'stable';

CREATE TABLE IF NOT EXISTS fleet_upgrade_targets (
    id             BIGSERIAL PRIMARY KEY,
    tenant_id      UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    channel        TEXT NOT NULL,
    target_version TEXT NOT NULL,
    promoted_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    promoted_by    TEXT NOT NULL DEFAULT '',
    UNIQUE (tenant_id, channel)
);

CREATE INDEX IF NOT EXISTS idx_fleet_upgrade_targets_tenant ON fleet_upgrade_targets (tenant_id);
