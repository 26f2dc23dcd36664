-- Anomaly detection on the backup stream (sizes, row and table counts, WAL or
-- binlog volume per hour). The detector's settings live on the database and
-- keep their defaults unless changed; every finding is recorded once.
ALTER TABLE databases ADD COLUMN IF NOT EXISTS anomaly_detection_enabled BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS anomaly_window_days INTEGER NOT NULL DEFAULT 14;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS anomaly_factor NUMERIC NOT NULL DEFAULT 4;

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_anomaly_window_days_check;
ALTER TABLE databases ADD CONSTRAINT databases_anomaly_window_days_check
    CHECK (anomaly_window_days BETWEEN 1 AND 365);

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_anomaly_factor_check;
ALTER TABLE databases ADD CONSTRAINT databases_anomaly_factor_check
    CHECK (anomaly_factor BETWEEN 1.5 AND 100);

CREATE TABLE IF NOT EXISTS backup_anomaly_events (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id      UUID NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    signal           TEXT NOT NULL,
    observed_value   NUMERIC NOT NULL,
    baseline_median  NUMERIC NOT NULL,
    baseline_mad     NUMERIC NOT NULL,
    factor           NUMERIC NOT NULL DEFAULT 4,
    first_anomaly_at TIMESTAMPTZ NOT NULL,
    message          TEXT NOT NULL DEFAULT '',
    fired_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS backup_anomaly_events_tenant_db_idx
    ON backup_anomaly_events (tenant_id, database_id, fired_at DESC);

-- A finding is one signal of one database at one data point. Each finding
-- puts the database under legal hold and writes an audit entry, so it must not
-- be recorded twice, not even by two evaluations racing each other.
CREATE UNIQUE INDEX IF NOT EXISTS backup_anomaly_events_finding_key
    ON backup_anomaly_events (tenant_id, database_id, signal, first_anomaly_at);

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
        'storage_forecast_full',
        'backup_anomaly'
));
