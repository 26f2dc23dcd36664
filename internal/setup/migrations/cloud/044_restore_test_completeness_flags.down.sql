ALTER TABLE restore_tests
    DROP COLUMN IF EXISTS restored_table_count,
    DROP COLUMN IF EXISTS source_table_count,
    DROP COLUMN IF EXISTS object_count_ok,
    DROP COLUMN IF EXISTS dump_complete_ok;
