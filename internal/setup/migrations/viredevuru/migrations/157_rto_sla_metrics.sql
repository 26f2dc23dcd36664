-- Measurements of a successful drill beyond its restore time: the data-age gap
-- it proved (RPO) and the restore throughput. Compliance compares them with
-- the targets and alerts when a target is breached.
ALTER TABLE drill_runs ADD COLUMN IF NOT EXISTS rpo_ms INTEGER;
ALTER TABLE drill_runs ADD COLUMN IF NOT EXISTS throughput_bytes_per_sec BIGINT;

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
        'backup_anomaly',
        'rto_target_breached',
        'rpo_target_breached'
));
