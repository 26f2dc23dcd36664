ALTER TABLE alert_channels DROP CONSTRAINT IF EXISTS alert_channels_webhook_preset_check;
ALTER TABLE alert_channels DROP COLUMN IF EXISTS webhook_preset;
