-- Every pruned or deleted backup sets backup_id to NULL on the restore
-- tests that name it (ON DELETE SET NULL), and the evidence reads join the
-- tests to their backups. Without an index on the column each such delete
-- reads the whole table.
CREATE INDEX IF NOT EXISTS idx_restore_tests_backup ON restore_tests (backup_id);
