-- The alert pass's tenants (psql -v n=<tenants>): each has one enabled
-- webhook channel and one enabled rule of every type, five databases on one
-- agent that reported just now, a day of hourly backups per database, and
-- finished jobs of every kind. The failures lie eight days back, past every
-- rule's window, so a pass reads every table and fires nothing.
BEGIN;
INSERT INTO tenants (email, password_hash, name, tier, api_key_hash, api_key_prefix)
  SELECT 'bench' || t || '@example.test', '', 'Bench ' || t, 'enterprise', md5('k' || t), 'plmb' || t
  FROM generate_series(1, :n) t;
-- Rules the schema may have given new tenants are replaced by the seed's.
DELETE FROM alert_rules;
INSERT INTO alert_channels (tenant_id, name, type, enabled, webhook_url)
  SELECT id, 'Bench', 'webhook', true, 'http://127.0.0.1:9/hook' FROM tenants;
INSERT INTO alert_rules (tenant_id, name, rule_type, channel_id, enabled, threshold_minutes, cooldown_minutes)
  SELECT c.tenant_id, k, k, c.id, true, CASE WHEN k = 'agent_offline' THEN 30 END, 60
  FROM alert_channels c,
       unnest(ARRAY['backup_failed', 'drill_failed', 'agent_offline', 'pitr_failed', 'restore_to_db_failed',
                    'job_timed_out', 'backup_overdue', 'worm_lock_skipped', 'storage_forecast_full',
                    'backup_anomaly', 'rto_target_breached', 'rpo_target_breached', 'coverage_loss']) k
  WHERE c.name = 'Bench';
INSERT INTO agents (id, tenant_id, hostname, last_seen_at, backup_interval_seconds)
  SELECT t.id || '-bench-a', t.id, 'bench-h', now(), 3600 FROM tenants t;
INSERT INTO databases (tenant_id, name, engine, host, port, agent_id)
  SELECT t.id, 'db' || n, (ARRAY['postgresql', 'mysql', 'mariadb'])[1 + n % 3], 'host' || n, 5432, t.id || '-bench-a'
  FROM tenants t, generate_series(0, 4) n;
INSERT INTO compliance_targets (tenant_id, database_id, rpo_hours, rto_minutes)
  SELECT tenant_id, id, 24, 60 FROM databases;
INSERT INTO storage_targets (tenant_id, kind, path, active, status, config)
  SELECT id, 'local', '/var/lib/pellomar/' || id, true, 'ready', '{}' FROM tenants;
-- A day of hourly backups per database, steady in size, and one failed
-- eight days back.
INSERT INTO backups (database_id, tenant_id, status, size_bytes, storage_path, started_at, completed_at, created_at)
  SELECT d.id, d.tenant_id, 'success', 1000000 + (k * 7919 % 1000), 'bench/' || d.id || '/' || k,
         now() - make_interval(hours => k) - interval '5 minutes', now() - make_interval(hours => k),
         now() - make_interval(hours => k) - interval '5 minutes'
  FROM databases d, generate_series(1, 24) k;
INSERT INTO backups (database_id, tenant_id, status, size_bytes, storage_path, started_at, completed_at, created_at)
  SELECT d.id, d.tenant_id, 'failed', 0, '', now() - interval '8 days', now() - interval '8 days',
         now() - interval '8 days'
  FROM databases d;
INSERT INTO backup_requests (request_id, tenant_id, database_name, status, completed_at)
  SELECT gen_random_uuid(), d.tenant_id, d.name, CASE WHEN k = 1 THEN 'failed' ELSE 'success' END,
         now() - make_interval(days => CASE WHEN k = 1 THEN 8 ELSE 0 END, hours => k)
  FROM databases d, generate_series(1, 2) k;
INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, completed_at, success, rto_ms)
  SELECT gen_random_uuid(), d.tenant_id, d.name, s, now() - make_interval(days => dd) - interval '3 minutes',
         now() - make_interval(days => dd), s = 'success', 180000
  FROM databases d, (VALUES ('success', 1), ('failed', 8)) v(s, dd);
INSERT INTO pitr_jobs (tenant_id, database_name, target_time, status, updated_at)
  SELECT d.tenant_id, d.name, now() - make_interval(days => dd), s, now() - make_interval(days => dd)
  FROM databases d, (VALUES ('success', 1), ('failed', 8)) v(s, dd) WHERE d.engine = 'postgresql';
INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_name, target_time, status, updated_at)
  SELECT d.tenant_id, d.name, now() - make_interval(days => dd), s, now() - make_interval(days => dd)
  FROM databases d, (VALUES ('success', 1), ('failed', 8)) v(s, dd) WHERE d.engine <> 'postgresql';
INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, completed_at)
  SELECT d.tenant_id, d.name, d.name || '_copy', s, now() - make_interval(days => dd)
  FROM databases d, (VALUES ('success', 1), ('failed', 8)) v(s, dd);
INSERT INTO pitr_basebackups (tenant_id, database_id, status, completed_at, updated_at)
  SELECT d.tenant_id, d.id, s, now() - make_interval(days => dd), now() - make_interval(days => dd)
  FROM databases d, (VALUES ('uploaded', 1), ('failed', 8)) v(s, dd) WHERE d.engine = 'postgresql';
COMMIT;
ANALYZE;
