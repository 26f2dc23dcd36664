-- The backup an on-demand request produced, named by the agent's start of
-- it: that backup's completion settles the request, and no other backup of
-- the database does. NULL until an agent that names the request starts its
-- backup; such requests are settled by database name as before.
ALTER TABLE backup_requests ADD COLUMN IF NOT EXISTS backup_id UUID;
CREATE INDEX IF NOT EXISTS idx_backup_requests_backup
    ON backup_requests (backup_id)
    WHERE backup_id IS NOT NULL;
