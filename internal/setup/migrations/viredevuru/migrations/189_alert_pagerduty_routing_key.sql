-- Integration key of a PagerDuty channel, sent as the event's routing_key.
-- Sealed by the console like the webhook secret; NULL when none is set.
ALTER TABLE alert_channels ADD COLUMN IF NOT EXISTS pagerduty_routing_key TEXT;
