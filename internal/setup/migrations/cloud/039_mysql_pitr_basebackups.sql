-- Logical base backups of MySQL/MariaDB databases for point-in-time
-- recovery. gtid_executed is where binlog replay starts; the binlog file and
-- position are kept for information.
CREATE TABLE mysql_pitr_basebackups (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id    UUID         NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    status         TEXT         NOT NULL DEFAULT 'pending',
    logical_engine TEXT         NOT NULL DEFAULT 'mysqldump',
    gtid_executed  TEXT         NOT NULL DEFAULT '',
    binlog_file    VARCHAR(255) NOT NULL DEFAULT '',
    binlog_pos     BIGINT       NOT NULL DEFAULT 0,
    bytes_uploaded BIGINT       NOT NULL DEFAULT 0,
    checksum       TEXT,
    error_message  TEXT,
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    claimed_at     TIMESTAMPTZ,
    updated_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    completed_at   TIMESTAMPTZ,
    CONSTRAINT mysql_pitr_basebackups_status_check
        CHECK (status IN ('pending', 'uploading', 'uploaded', 'failed'))
);

CREATE INDEX mysql_pitr_basebackups_tenant_status_idx
    ON mysql_pitr_basebackups (tenant_id, status, created_at);
CREATE INDEX mysql_pitr_basebackups_tenant_db_idx
    ON mysql_pitr_basebackups (tenant_id, database_id, created_at DESC);
