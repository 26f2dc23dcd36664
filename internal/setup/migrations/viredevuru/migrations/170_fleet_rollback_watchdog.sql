-- Rollback watchdog of staged upgrades: every observed version jump of an
-- agent is watched for a grace period; an agent that falls silent after its
-- upgrade halts further rollout on its channel until an operator clears it.
CREATE TABLE IF NOT EXISTS fleet_rollback_events (
    id               BIGSERIAL PRIMARY KEY,
    tenant_id        UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    agent_id         TEXT NOT NULL,
    previous_version TEXT NOT NULL,
    new_version      TEXT NOT NULL,
    detected_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    grace_expires_at TIMESTAMPTZ NOT NULL,
    resolved_at      TIMESTAMPTZ,
    resolved_by      TEXT
);

CREATE INDEX IF NOT EXISTS idx_fleet_rollback_events_pending
    ON fleet_rollback_events (tenant_id)
    WHERE resolved_at IS NULL;

CREATE TABLE IF NOT EXISTS fleet_rollback_halts (
    id              BIGSERIAL PRIMARY KEY,
    tenant_id       UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    channel         TEXT NOT NULL,
    halted_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    halted_by_agent TEXT NOT NULL,
    halted_reason   TEXT NOT NULL DEFAULT '',
    cleared_at      TIMESTAMPTZ,
    cleared_by      TEXT,
    UNIQUE (tenant_id, channel)
);
