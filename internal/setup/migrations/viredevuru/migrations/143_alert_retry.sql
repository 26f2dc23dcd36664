-- Failed alert deliveries are retried from a queue instead of being lost. The
-- history records how many attempts failed and whether the alert was
-- delivered or given up; rows from before read as delivered on the first try.
ALTER TABLE alert_history ADD COLUMN IF NOT EXISTS retry_count INT NOT NULL DEFAULT 0;
ALTER TABLE alert_history ADD COLUMN IF NOT EXISTS delivery_state TEXT NOT NULL DEFAULT 'delivered';

ALTER TABLE alert_history DROP CONSTRAINT IF EXISTS alert_history_delivery_state_check;
ALTER TABLE alert_history ADD CONSTRAINT alert_history_delivery_state_check
    CHECK (delivery_state IN ('pending', 'delivered', 'discarded'));

-- One queued alert per tenant, rule and object.
CREATE TABLE IF NOT EXISTS alert_pending_deliveries (
    id            BIGSERIAL PRIMARY KEY,
    tenant_id     UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    rule_id       BIGINT NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
    channel_id    BIGINT NOT NULL REFERENCES alert_channels(id) ON DELETE CASCADE,
    rule_type     TEXT NOT NULL,
    object_ref    TEXT NOT NULL,
    severity      TEXT NOT NULL DEFAULT 'warning',
    subject       TEXT NOT NULL DEFAULT '',
    message       TEXT NOT NULL,
    attempts      INT NOT NULL DEFAULT 1,
    next_retry_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at    TIMESTAMPTZ NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, rule_id, object_ref)
);

CREATE INDEX IF NOT EXISTS idx_alert_pending_next ON alert_pending_deliveries (next_retry_at);
