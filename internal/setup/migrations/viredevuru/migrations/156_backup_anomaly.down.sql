-- NOT VALID keeps rules of the removed type that already exist; new rows must
-- use the earlier list again.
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
)) NOT VALID;

DROP TABLE IF EXISTS backup_anomaly_events;
ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_anomaly_factor_check;
ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_anomaly_window_days_check;
ALTER TABLE databases DROP COLUMN IF EXISTS anomaly_factor;
ALTER TABLE databases DROP COLUMN IF EXISTS anomaly_window_days;
ALTER TABLE databases DROP COLUMN IF EXISTS anomaly_detection_enabled;
