-- The agent that claimed a restore into a new database: only it may report
-- the job, read its backup, and receive its controls.
ALTER TABLE restore_to_db_jobs ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT '';
