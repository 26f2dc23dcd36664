-- The same semantic checks for restore tests; NULL means not checked.
ALTER TABLE restore_tests
    ADD COLUMN gin_indexes_ok    BOOLEAN,
    ADD COLUMN sequences_ok      BOOLEAN,
    ADD COLUMN fk_constraints_ok BOOLEAN;
