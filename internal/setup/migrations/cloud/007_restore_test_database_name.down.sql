ALTER TABLE restore_tests DROP COLUMN IF EXISTS database_name;
