-- The orphan sweep queues stored objects that no row refers to any more
-- through the same purge queue.
ALTER TABLE account_deletion_purge_queue
    ADD COLUMN source TEXT NOT NULL DEFAULT 'account_deletion',
    ADD CONSTRAINT account_deletion_purge_queue_source_check
        CHECK (source IN ('account_deletion', 'orphan_sweep'));
