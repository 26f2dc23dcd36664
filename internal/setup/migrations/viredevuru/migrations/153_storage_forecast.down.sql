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
        'worm_lock_skipped'
)) NOT VALID;

ALTER TABLE storage_targets DROP COLUMN IF EXISTS quota_bytes;
DROP TABLE IF EXISTS storage_forecast_snapshots;
