DROP INDEX IF EXISTS idx_restore_tests_backup;
