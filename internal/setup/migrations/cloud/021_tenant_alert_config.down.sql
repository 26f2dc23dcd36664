ALTER TABLE alert_configs DROP CONSTRAINT IF EXISTS alert_configs_missed_after_hours_check;
ALTER TABLE alert_configs DROP COLUMN IF EXISTS missed_after_hours;
DROP INDEX IF EXISTS alert_configs_tenant_email_key;
CREATE INDEX IF NOT EXISTS idx_alert_configs_tenant ON alert_configs (tenant_id);
