DELETE FROM alert_rules WHERE rule_type = 'coverage_loss';

DELETE FROM alert_channels c
 WHERE c.name = 'System (Standard)'
   AND NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.channel_id = c.id);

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
