-- The agent reports its limit for one backup with its heartbeats, so that
-- the job watchdog gives up on a backup only after that limit and a grace
-- have passed instead of after a fixed time; NULL while an agent does not
-- report one.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS backup_timeout_seconds INTEGER;
-- When the watchdog failed a backup for want of a completion. A completion
-- that arrives later with an artifact that verifies still counts; a
-- backup that failed for any other reason keeps its outcome.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS timed_out_at TIMESTAMPTZ;
