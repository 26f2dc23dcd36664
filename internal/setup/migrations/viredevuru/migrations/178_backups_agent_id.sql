-- The agent that a start decision handed a backup to. Upload and completion
-- accept only that agent, so a second agent of the tenant can neither
-- overwrite another's artifact nor settle its backup.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS agent_id TEXT NOT NULL DEFAULT '';
