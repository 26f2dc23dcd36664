ALTER TABLE users     DROP COLUMN IF EXISTS is_fixture;
ALTER TABLE agents    DROP COLUMN IF EXISTS is_fixture;
ALTER TABLE databases DROP COLUMN IF EXISTS is_fixture;
