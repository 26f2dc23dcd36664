-- Job control can cancel a scheduled backup that has not completed; it ends
-- as cancelled, not as failed.
ALTER TABLE backups DROP CONSTRAINT IF EXISTS backups_status_check;
ALTER TABLE backups ADD CONSTRAINT backups_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed', 'cancelled'));
