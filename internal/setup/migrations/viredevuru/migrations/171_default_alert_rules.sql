-- Overdue backups and jobs ended by the watchdog alert by default as well.
-- Like the coverage rule, these go to the disabled default channel of each
-- tenant that exists now, and only where the tenant has no such rule yet.
INSERT INTO alert_channels (tenant_id, name, type, enabled)
SELECT t.id, 'System (Standard)', 'webhook', false
  FROM tenants t
 WHERE NOT EXISTS (SELECT 1 FROM alert_channels c
                    WHERE c.tenant_id = t.id AND c.name = 'System (Standard)');

INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id, enabled, cooldown_minutes)
SELECT c.tenant_id, 'Backup ueberfaellig', 'backup_overdue', c.id, true, 120
  FROM alert_channels c
 WHERE c.name = 'System (Standard)'
   AND NOT EXISTS (SELECT 1 FROM alert_rules r
                    WHERE r.tenant_id = c.tenant_id AND r.rule_type = 'backup_overdue');

INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id, enabled, cooldown_minutes)
SELECT c.tenant_id, 'Job-Zeitueberschreitung', 'job_timed_out', c.id, true, 60
  FROM alert_channels c
 WHERE c.name = 'System (Standard)'
   AND NOT EXISTS (SELECT 1 FROM alert_rules r
                    WHERE r.tenant_id = c.tenant_id AND r.rule_type = 'job_timed_out');
