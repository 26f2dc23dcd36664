ALTER TABLE agents
    DROP COLUMN IF EXISTS discovery_error,
    DROP COLUMN IF EXISTS discovered_count;
