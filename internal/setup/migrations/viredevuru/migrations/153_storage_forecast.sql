-- Capacity forecast: one snapshot per forecast run, the quota of the tenant's
-- storage target (0 = none), and an alert when the storage is projected to be
-- full within the threshold.
CREATE TABLE IF NOT EXISTS storage_forecast_snapshots (
    id                   BIGSERIAL PRIMARY KEY,
    tenant_id            UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    measured_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    used_bytes           BIGINT NOT NULL DEFAULT 0,
    worm_locked_bytes    BIGINT NOT NULL DEFAULT 0,
    quota_bytes          BIGINT NOT NULL DEFAULT 0,
    daily_growth_bytes   BIGINT NOT NULL DEFAULT 0,
    days_until_full      INT,
    alert_threshold_days INT NOT NULL DEFAULT 14
);

CREATE INDEX IF NOT EXISTS idx_storage_forecast_snapshots_tenant
    ON storage_forecast_snapshots (tenant_id, measured_at DESC);

ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS quota_bytes BIGINT NOT NULL DEFAULT 0;

ALTER TABLE alert_rules DROP CONSTRAINT IF EXISTS alert_rules_rule_type_check;
ALTER TABLE alert_rules ADD CONSTRAINT alert_rules_rule_type_check CHECK (rule_type IN (
        'backup_failed',
        'drill_failed',
        'agent_offline',
        'pitr_failed',
        'restore_to_db_failed',
        'job_timed_out',
        'backup_overdue',
        'worm_lock_skipped',
        'storage_forecast_full'
));
