-- Payload format of a webhook channel: the generic document or the formats
-- that Slack, Teams and PagerDuty expect. E-mail channels ignore it.
ALTER TABLE alert_channels
    ADD COLUMN IF NOT EXISTS webhook_preset TEXT NOT NULL DEFAULT 'generic';

ALTER TABLE alert_channels DROP CONSTRAINT IF EXISTS alert_channels_webhook_preset_check;
ALTER TABLE alert_channels ADD CONSTRAINT alert_channels_webhook_preset_check
    CHECK (webhook_preset IN ('generic', 'slack', 'teams', 'pagerduty'));
