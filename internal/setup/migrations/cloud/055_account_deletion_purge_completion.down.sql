ALTER TABLE account_deletion_purge_queue DROP CONSTRAINT IF EXISTS account_deletion_purge_queue_status_check;
ALTER TABLE account_deletion_purge_queue
    DROP COLUMN IF EXISTS completed_at,
    DROP COLUMN IF EXISTS status;
