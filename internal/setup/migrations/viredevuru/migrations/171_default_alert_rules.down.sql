DELETE FROM alert_rules
 WHERE rule_type IN ('backup_overdue', 'job_timed_out')
   AND name IN ('Backup ueberfaellig', 'Job-Zeitueberschreitung');

DELETE FROM alert_channels c
 WHERE c.name = 'System (Standard)'
   AND NOT EXISTS (SELECT 1 FROM alert_rules r WHERE r.channel_id = c.id);
