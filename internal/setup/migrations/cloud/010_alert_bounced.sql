-- A recipient whose mail bounced is not mailed again until it is fixed.
ALTER TABLE alert_configs
    ADD COLUMN bounced_at    TIMESTAMPTZ,
    ADD COLUMN bounce_reason TEXT NOT NULL DEFAULT '';
