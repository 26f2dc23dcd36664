-- Content-defined chunks of deduplicated backups. Chunks are kept per tenant
-- so that one tenant can never learn from a dedup hit what another stored.
CREATE TABLE chunks (
    tenant_id   UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    hash        VARCHAR(64)  NOT NULL,
    size_bytes  BIGINT       NOT NULL DEFAULT 0,
    storage_key VARCHAR(512) NOT NULL,
    created_at  TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    PRIMARY KEY (tenant_id, hash),
    CONSTRAINT chunks_hash_check CHECK (hash ~ '^[0-9a-f]{64}$'),
    CONSTRAINT chunks_size_bytes_check CHECK (size_bytes >= 0)
);

-- The ordered chunk list of one chunked backup, with the whole file's size
-- and checksum.
CREATE TABLE backup_manifests (
    backup_id   UUID        PRIMARY KEY REFERENCES backups(id) ON DELETE CASCADE,
    tenant_id   UUID        NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    chunk_count INT         NOT NULL DEFAULT 0,
    total_size  BIGINT      NOT NULL DEFAULT 0,
    sha256      VARCHAR(64) NOT NULL DEFAULT '',
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT backup_manifests_chunk_count_check CHECK (chunk_count >= 0),
    CONSTRAINT backup_manifests_total_size_check CHECK (total_size >= 0)
);

CREATE INDEX idx_backup_manifests_tenant ON backup_manifests (tenant_id);

-- A chunk cannot be deleted while a manifest lists it. The check waits until
-- commit, so that deleting a tenant (which removes chunks and manifests along
-- separate cascades) succeeds once both sides are gone.
CREATE TABLE backup_manifest_chunks (
    backup_id    UUID        NOT NULL REFERENCES backup_manifests(backup_id) ON DELETE CASCADE,
    idx          INT         NOT NULL,
    tenant_id    UUID        NOT NULL,
    chunk_hash   VARCHAR(64) NOT NULL,
    chunk_offset BIGINT      NOT NULL,
    length       INT         NOT NULL,
    PRIMARY KEY (backup_id, idx),
    FOREIGN KEY (tenant_id, chunk_hash) REFERENCES chunks(tenant_id, hash)
        DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT backup_manifest_chunks_idx_check CHECK (idx >= 0),
    CONSTRAINT backup_manifest_chunks_chunk_offset_check CHECK (chunk_offset >= 0),
    CONSTRAINT backup_manifest_chunks_length_check CHECK (length > 0)
);

CREATE INDEX idx_backup_manifest_chunks_chunk ON backup_manifest_chunks (tenant_id, chunk_hash);

-- How a backup's bytes are stored: one artifact, or chunks listed in a manifest.
ALTER TABLE backups
    ADD COLUMN format TEXT NOT NULL DEFAULT 'blob',
    ADD CONSTRAINT backups_format_check CHECK (format IN ('blob', 'chunked'));
