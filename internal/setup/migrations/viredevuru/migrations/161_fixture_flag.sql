-- Objects created by the end-to-end test suite are marked so that the
-- console's lists and counts can leave them out. Agents so marked are still
-- served on the agent routes.
ALTER TABLE databases ADD COLUMN IF NOT EXISTS is_fixture BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE agents    ADD COLUMN IF NOT EXISTS is_fixture BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE users     ADD COLUMN IF NOT EXISTS is_fixture BOOLEAN NOT NULL DEFAULT false;

-- The fixed names of the end-to-end suite's objects.
UPDATE databases SET is_fixture = true WHERE starts_with(name, 'e2e_');
UPDATE agents    SET is_fixture = true WHERE hostname = 'e2e-test-agent' OR id = 'e2e-test-agent';
UPDATE users     SET is_fixture = true WHERE lower(email) = 'e2e-admin@pellomar.test';
