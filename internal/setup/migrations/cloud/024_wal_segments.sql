-- Index of the WAL segments that agents archived through the console. LSNs
-- are unsigned 64-bit values stored in BIGINT with the same bits.
CREATE TABLE wal_segments (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id    UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id  UUID         NOT NULL REFERENCES databases(id) ON DELETE CASCADE,
    segment_name VARCHAR(24)  NOT NULL,
    lsn_start    BIGINT       NOT NULL DEFAULT 0,
    lsn_end      BIGINT       NOT NULL DEFAULT 0,
    timeline     INT          NOT NULL DEFAULT 1,
    size_bytes   BIGINT       NOT NULL DEFAULT 0,
    archived_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    storage_key  VARCHAR(512) NOT NULL DEFAULT '',
    created_at   TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT wal_segments_tenant_id_database_id_segment_name_key UNIQUE (tenant_id, database_id, segment_name)
);

CREATE INDEX wal_segments_tenant_db_name_idx ON wal_segments (tenant_id, database_id, segment_name);
CREATE INDEX wal_segments_tenant_db_archived_idx ON wal_segments (tenant_id, database_id, archived_at DESC);
