ALTER TABLE restore_tests
    DROP COLUMN IF EXISTS fk_constraints_ok,
    DROP COLUMN IF EXISTS sequences_ok,
    DROP COLUMN IF EXISTS gin_indexes_ok;
