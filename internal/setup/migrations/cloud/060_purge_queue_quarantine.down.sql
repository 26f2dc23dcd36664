-- Quarantined entries go back to the queue as failed.
UPDATE account_deletion_purge_queue SET status = 'failed' WHERE status = 'quarantined';
ALTER TABLE account_deletion_purge_queue DROP CONSTRAINT IF EXISTS account_deletion_purge_queue_status_check;
ALTER TABLE account_deletion_purge_queue ADD CONSTRAINT account_deletion_purge_queue_status_check
    CHECK (status IN ('pending', 'done', 'failed'));
DROP TABLE IF EXISTS account_deletion_purge_quarantine_archive;
