DROP TABLE IF EXISTS alert_pending_deliveries;
ALTER TABLE alert_history DROP CONSTRAINT IF EXISTS alert_history_delivery_state_check;
ALTER TABLE alert_history DROP COLUMN IF EXISTS delivery_state;
ALTER TABLE alert_history DROP COLUMN IF EXISTS retry_count;
