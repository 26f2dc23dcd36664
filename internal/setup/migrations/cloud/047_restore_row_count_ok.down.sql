ALTER TABLE drill_runs
    DROP COLUMN IF EXISTS row_count_ok,
    DROP COLUMN IF EXISTS object_count_ok,
    DROP COLUMN IF EXISTS dump_complete_ok;

ALTER TABLE restore_tests DROP COLUMN IF EXISTS row_count_ok;
