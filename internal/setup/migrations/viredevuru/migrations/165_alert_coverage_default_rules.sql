-- Losing backup coverage (an agent that finds no databases, fails its
-- discovery or no longer serves a registered database) is an alert every
-- installation needs. Each tenant that exists now gets a disabled
-- default channel and an enabled coverage rule on it; once an administrator
-- gives the channel a URL and enables it, the rule delivers without further
-- setup. Tenants created later get nothing from here.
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
        'rpo_target_breached',
        'coverage_loss'
));

INSERT INTO alert_channels (tenant_id, name, type, enabled)
SELECT t.id, 'System (Standard)', 'webhook', false
  FROM tenants t
 WHERE NOT EXISTS (SELECT 1 FROM alert_rules r
                    WHERE r.tenant_id = t.id AND r.rule_type = 'coverage_loss')
   AND NOT EXISTS (SELECT 1 FROM alert_channels c
                    WHERE c.tenant_id = t.id AND c.name = 'System (Standard)');

INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id, enabled, cooldown_minutes)
SELECT c.tenant_id, 'Coverage-Verlust', 'coverage_loss', c.id, true, 120
  FROM alert_channels c
 WHERE c.name = 'System (Standard)'
   AND NOT EXISTS (SELECT 1 FROM alert_rules r
                    WHERE r.tenant_id = c.tenant_id AND r.rule_type = 'coverage_loss');
