-- Finished entries are deleted once they are older than the evidence period.
CREATE INDEX idx_account_deletion_purge_queue_completed
    ON account_deletion_purge_queue (completed_at)
    WHERE status = 'done';
