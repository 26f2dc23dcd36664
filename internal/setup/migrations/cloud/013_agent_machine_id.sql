-- The host's machine id, reported with every heartbeat; it identifies an
-- agent more stably than its host name.
ALTER TABLE agents
    ADD COLUMN machine_id TEXT NOT NULL DEFAULT '';
