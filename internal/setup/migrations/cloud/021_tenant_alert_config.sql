-- Alert settings per tenant and recipient: one row per address, and the
-- number of hours without a successful backup after which a database counts
-- as missed.
DROP INDEX IF EXISTS idx_alert_configs_tenant;
CREATE UNIQUE INDEX alert_configs_tenant_email_key ON alert_configs (tenant_id, email);

ALTER TABLE alert_configs
    ADD COLUMN missed_after_hours INT NOT NULL DEFAULT 26,
    ADD CONSTRAINT alert_configs_missed_after_hours_check CHECK (missed_after_hours BETWEEN 1 AND 720);
