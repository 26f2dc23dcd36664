-- Entries are kept after their object is removed, as evidence; the state
-- says whether the purge is still owed.
ALTER TABLE account_deletion_purge_queue
    ADD COLUMN status       TEXT NOT NULL DEFAULT 'pending',
    ADD COLUMN completed_at TIMESTAMPTZ,
    ADD CONSTRAINT account_deletion_purge_queue_status_check CHECK (status IN ('pending', 'done', 'failed'));
