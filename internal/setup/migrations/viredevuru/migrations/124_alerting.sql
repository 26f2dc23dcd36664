-- Alert channels (webhook or e-mail), the rules that fire to them, the history
-- of delivered alerts and the per-object cooldowns. Everything belongs to a
-- tenant and goes with it; deleting a channel removes its rules and history,
-- deleting a rule removes its history and cooldowns.
CREATE TABLE IF NOT EXISTS alert_channels (
    id             BIGSERIAL PRIMARY KEY,
    tenant_id      UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    type           TEXT NOT NULL CHECK (type IN ('webhook', 'email')),
    enabled        BOOLEAN NOT NULL DEFAULT true,
    webhook_url    TEXT,
    webhook_secret TEXT,
    smtp_host      TEXT,
    smtp_port      INT,
    smtp_user      TEXT,
    smtp_password  TEXT,
    smtp_from      TEXT,
    smtp_to        TEXT,
    smtp_tls       BOOLEAN NOT NULL DEFAULT true,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_alert_channels_tenant ON alert_channels (tenant_id);

CREATE TABLE IF NOT EXISTS alert_rules (
    id                BIGSERIAL PRIMARY KEY,
    tenant_id         UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name              TEXT NOT NULL,
    rule_type         TEXT NOT NULL
        CONSTRAINT alert_rules_rule_type_check
        CHECK (rule_type IN ('backup_failed', 'drill_failed', 'agent_offline')),
    channel_id        BIGINT NOT NULL REFERENCES alert_channels(id) ON DELETE CASCADE,
    enabled           BOOLEAN NOT NULL DEFAULT true,
    threshold_minutes INT,
    cooldown_minutes  INT NOT NULL DEFAULT 60,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_alert_rules_tenant ON alert_rules (tenant_id);

CREATE TABLE IF NOT EXISTS alert_history (
    id         BIGSERIAL PRIMARY KEY,
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    rule_id    BIGINT NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
    channel_id BIGINT NOT NULL REFERENCES alert_channels(id) ON DELETE CASCADE,
    -- the rule's type when it fired; deliberately unchecked so that history
    -- survives changes of the rule-type list
    rule_type  TEXT NOT NULL,
    object_ref TEXT NOT NULL,
    severity   TEXT NOT NULL DEFAULT 'warning',
    message    TEXT NOT NULL,
    delivered  BOOLEAN NOT NULL DEFAULT false,
    error      TEXT,
    fired_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_alert_history_tenant ON alert_history (tenant_id);
CREATE INDEX IF NOT EXISTS idx_alert_history_fired ON alert_history (fired_at DESC);

-- One alert per tenant, rule and object is suppressed until expires_at.
CREATE TABLE IF NOT EXISTS alert_cooldowns (
    id         BIGSERIAL PRIMARY KEY,
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    rule_id    BIGINT NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
    object_ref TEXT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    UNIQUE (tenant_id, rule_id, object_ref)
);

CREATE INDEX IF NOT EXISTS idx_alert_cooldowns_expires ON alert_cooldowns (expires_at);
