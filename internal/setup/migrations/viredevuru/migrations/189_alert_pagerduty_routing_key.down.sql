ALTER TABLE alert_channels DROP COLUMN IF EXISTS pagerduty_routing_key;
