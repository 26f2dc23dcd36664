-- Stored objects of a deleted account that still have to be removed from
-- storage. The tenant row is already gone, so tenant_id has no foreign key;
-- entries are retried until their object is removed.
CREATE TABLE account_deletion_purge_queue (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id       UUID        NOT NULL,
    storage_kind    TEXT        NOT NULL DEFAULT 'local',
    storage_key     TEXT        NOT NULL,
    enqueued_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    attempts        INT         NOT NULL DEFAULT 0,
    next_attempt_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_error      TEXT        NOT NULL DEFAULT '',
    CONSTRAINT account_deletion_purge_queue_storage_kind_check
        CHECK (storage_kind IN ('local', 'mounted', 's3')),
    CONSTRAINT account_deletion_purge_queue_attempts_check CHECK (attempts >= 0)
);

CREATE INDEX idx_account_deletion_purge_queue_tenant ON account_deletion_purge_queue (tenant_id);
