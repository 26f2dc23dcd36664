-- Health issues the agent reports with every heartbeat (disk full, missing
-- permissions, unreachable engine), replaced each time: a JSON array of
-- {code, message}.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS health JSONB NOT NULL DEFAULT '[]'::jsonb;
