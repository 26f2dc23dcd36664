-- Base schema of the console: organisations (tenants), their agents, the
-- databases those agents protect, the backups taken of them, the audit trail
-- and the first e-mail alert settings.

CREATE EXTENSION IF NOT EXISTS "uuid-ossp";

CREATE TABLE tenants (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    email             VARCHAR(255) NOT NULL UNIQUE,
    password_hash     VARCHAR(255) NOT NULL,
    name              VARCHAR(255) NOT NULL,
    tier              VARCHAR(20)  NOT NULL DEFAULT 'free',
    -- Installation key in plain form; replaced by its hash later on.
    api_key           VARCHAR(64) UNIQUE,
    max_databases     INT          NOT NULL DEFAULT 1,
    max_storage_bytes BIGINT       NOT NULL DEFAULT 1073741824,
    created_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT tenants_tier_check CHECK (tier IN ('free', 'pro', 'business', 'enterprise')),
    CONSTRAINT tenants_max_databases_check CHECK (max_databases >= 0),
    CONSTRAINT tenants_max_storage_bytes_check CHECK (max_storage_bytes >= 0)
);

-- The agent's identity is text (tenant id and host identity), not a UUID.
CREATE TABLE agents (
    id           TEXT PRIMARY KEY,
    tenant_id    UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    hostname     VARCHAR(255) NOT NULL DEFAULT '',
    version      VARCHAR(50)  NOT NULL DEFAULT '',
    last_seen_at TIMESTAMPTZ,
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

-- agent_id deliberately has no foreign key: a database keeps its row (and
-- its backup history) when the agent that served it goes away.
CREATE TABLE databases (
    id         UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id  UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name       VARCHAR(255) NOT NULL,
    engine     VARCHAR(20)  NOT NULL,
    host       VARCHAR(255) NOT NULL DEFAULT '',
    port       INT          NOT NULL DEFAULT 0,
    agent_id   VARCHAR(255),
    is_active  BOOLEAN      NOT NULL DEFAULT true,
    created_at TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT databases_engine_check CHECK (engine IN ('postgresql', 'mariadb', 'mysql')),
    CONSTRAINT databases_tenant_id_name_key UNIQUE (tenant_id, name)
);

CREATE TABLE backups (
    id                  UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    database_id         UUID         NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    tenant_id           UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    status              VARCHAR(20)  NOT NULL DEFAULT 'pending',
    size_bytes          BIGINT       NOT NULL DEFAULT 0,
    duration_ms         INT          NOT NULL DEFAULT 0,
    storage_path        VARCHAR(512) NOT NULL DEFAULT '',
    encryption_key_hash VARCHAR(255) NOT NULL DEFAULT '',
    error_message       TEXT         NOT NULL DEFAULT '',
    started_at          TIMESTAMPTZ,
    completed_at        TIMESTAMPTZ,
    created_at          TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT backups_status_check CHECK (status IN ('pending', 'running', 'success', 'failed'))
);

-- Every database view looks up the newest backups of one database.
CREATE INDEX idx_backups_database ON backups (database_id);

-- Append-only trail of what happened in a tenant.
CREATE TABLE audit_log (
    id         BIGSERIAL PRIMARY KEY,
    tenant_id  UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    action     VARCHAR(100) NOT NULL,
    details    JSONB        NOT NULL DEFAULT '{}',
    ip_address INET,
    created_at TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_audit_tenant ON audit_log (tenant_id);
CREATE INDEX idx_audit_created ON audit_log (created_at DESC);

-- E-mail recipients of backup failure and missed-backup notices.
CREATE TABLE alert_configs (
    id                UUID PRIMARY KEY DEFAULT uuid_generate_v4(),
    tenant_id         UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    email             VARCHAR(255) NOT NULL,
    notify_on_failure BOOLEAN      NOT NULL DEFAULT true,
    notify_on_missed  BOOLEAN      NOT NULL DEFAULT true,
    enabled           BOOLEAN      NOT NULL DEFAULT true,
    created_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ  NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_alert_configs_tenant ON alert_configs (tenant_id);
