ALTER TABLE alert_rules DROP COLUMN IF EXISTS evaluated_until;
