-- What the agent's database discovery found: the number of databases (NULL
-- until reported, 0 when it found none) and its last error.
ALTER TABLE agents
    ADD COLUMN discovered_count INTEGER,
    ADD COLUMN discovery_error  TEXT;
