-- Every agent holds a key of its own besides the installation key: the
-- console issues it at the agent's first contact and stores only its SHA-256
-- (hex). The agent's identity on later requests comes from that key, so the
-- installation key alone no longer speaks for an agent. A key counts as
-- confirmed at the first request that carries it; until then a heartbeat
-- without a key gets a fresh one, so a lost answer never locks an agent out.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS agent_key_hash TEXT;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS agent_key_confirmed_at TIMESTAMPTZ;

CREATE UNIQUE INDEX IF NOT EXISTS agents_agent_key_hash_key ON agents (agent_key_hash);
