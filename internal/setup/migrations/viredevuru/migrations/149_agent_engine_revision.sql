-- Revision of the agent's native dump engine, reported in the heartbeat;
-- '' while not reported.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS engine_revision TEXT NOT NULL DEFAULT '';
