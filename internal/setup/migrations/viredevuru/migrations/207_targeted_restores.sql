-- A target name belongs to at most one waiting, running or successful
-- restore into a new database, and a database to at most one waiting or
-- running table-level restore: two requests that pass the handlers' checks
-- at the same moment cannot both be stored.
CREATE UNIQUE INDEX IF NOT EXISTS idx_restore_to_db_jobs_target_taken
    ON restore_to_db_jobs (tenant_id, target_name)
    WHERE status IN ('pending', 'running', 'success');
CREATE UNIQUE INDEX IF NOT EXISTS idx_table_pitr_jobs_database_active
    ON table_pitr_jobs (tenant_id, database_id)
    WHERE status IN ('pending', 'running');

-- The agent that claimed a table-level restore: only it may report the job.
ALTER TABLE table_pitr_jobs ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT '';

-- When the agent last asked for table-level restores: the console accepts
-- such requests only while an agent of the tenant carries them out.
ALTER TABLE agents ADD COLUMN IF NOT EXISTS table_pitr_polled_at TIMESTAMPTZ;
