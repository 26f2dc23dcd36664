-- Per-agent settings handed out in the heartbeat answer (performance profile,
-- compression, WAL archiving switch, PITR targets), stored as one JSON object.
ALTER TABLE agents
    ADD COLUMN IF NOT EXISTS config JSONB NOT NULL DEFAULT '{}'::jsonb;
