-- NOT VALID keeps backups that already ended as cancelled.
ALTER TABLE backups DROP CONSTRAINT IF EXISTS backups_status_check;
ALTER TABLE backups ADD CONSTRAINT backups_status_check
    CHECK (status IN ('pending', 'running', 'success', 'failed')) NOT VALID;
