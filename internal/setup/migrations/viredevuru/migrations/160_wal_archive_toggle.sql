-- WAL archiving is switched on and off from the console (the switch travels in
-- the agent's configuration); the agent reports back whether its archiver runs
-- and the last error that stopped it, so the console can tell a switched-on
-- archive from a working one.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS wal_archive_enabled BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS wal_archive_error TEXT NOT NULL DEFAULT '';
