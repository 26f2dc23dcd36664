ALTER TABLE alert_configs
    DROP COLUMN IF EXISTS bounce_reason,
    DROP COLUMN IF EXISTS bounced_at;
