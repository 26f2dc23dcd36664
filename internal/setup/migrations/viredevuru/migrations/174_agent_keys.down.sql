DROP INDEX IF EXISTS agents_agent_key_hash_key;
ALTER TABLE agents DROP COLUMN IF EXISTS agent_key_confirmed_at;
ALTER TABLE agents DROP COLUMN IF EXISTS agent_key_hash;
