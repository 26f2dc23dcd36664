-- An entry that keeps failing is taken out of the queue and kept for a person
-- to look at, instead of being retried forever.
CREATE TABLE account_deletion_purge_quarantine_archive (
    id             UUID PRIMARY KEY,
    tenant_id      UUID        NOT NULL,
    source         TEXT        NOT NULL,
    storage_kind   TEXT        NOT NULL,
    storage_key    TEXT        NOT NULL,
    attempts       INT         NOT NULL,
    last_error     TEXT        NOT NULL DEFAULT '',
    enqueued_at    TIMESTAMPTZ NOT NULL,
    quarantined_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX idx_account_deletion_purge_quarantine_archive_tenant
    ON account_deletion_purge_quarantine_archive (tenant_id);

ALTER TABLE account_deletion_purge_queue DROP CONSTRAINT IF EXISTS account_deletion_purge_queue_status_check;
ALTER TABLE account_deletion_purge_queue ADD CONSTRAINT account_deletion_purge_queue_status_check
    CHECK (status IN ('pending', 'done', 'failed', 'quarantined'));
