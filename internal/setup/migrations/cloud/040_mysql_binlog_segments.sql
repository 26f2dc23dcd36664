-- Index of the binlog files that agents archived through the console. The
-- numeric suffix of the file name (file_seq) alone decides order and
-- contiguity.
CREATE TABLE mysql_binlog_segments (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id      UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id    UUID         NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    binlog_file    VARCHAR(255) NOT NULL,
    file_seq       BIGINT       NOT NULL DEFAULT 0,
    gtid_first     TEXT         NOT NULL DEFAULT '',
    gtid_last      TEXT         NOT NULL DEFAULT '',
    size_bytes     BIGINT       NOT NULL DEFAULT 0,
    first_event_at TIMESTAMPTZ,
    last_event_at  TIMESTAMPTZ,
    archived_at    TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    storage_key    VARCHAR(512) NOT NULL DEFAULT '',
    created_at     TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT mysql_binlog_segments_tenant_id_database_id_binlog_file_key
        UNIQUE (tenant_id, database_id, binlog_file)
);

CREATE INDEX mysql_binlog_segments_tenant_db_seq_idx
    ON mysql_binlog_segments (tenant_id, database_id, file_seq);
CREATE INDEX mysql_binlog_segments_tenant_db_archived_idx
    ON mysql_binlog_segments (tenant_id, database_id, archived_at DESC);
