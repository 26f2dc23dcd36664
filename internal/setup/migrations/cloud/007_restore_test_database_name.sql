-- The tested database by name, so a result stays readable after its backup
-- row is gone.
ALTER TABLE restore_tests
    ADD COLUMN database_name TEXT NOT NULL DEFAULT '';
