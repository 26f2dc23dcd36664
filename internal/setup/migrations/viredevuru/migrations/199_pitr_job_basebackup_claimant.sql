-- The base backup a restore request proved reachable, so the claim hands
-- out exactly that one; it is cleared when the base backup is removed.
ALTER TABLE pitr_jobs ADD COLUMN IF NOT EXISTS basebackup_id UUID
    REFERENCES pitr_basebackups(id) ON DELETE SET NULL;
-- The agent that claimed a restore job; only it may report the outcome.
ALTER TABLE pitr_jobs ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT '';

-- One active restore per database, so two requests at once cannot both
-- queue. Where two were active before, the older ones end as cancelled so
-- the index can be built; the newest stays.
UPDATE pitr_jobs j SET status = 'cancelled', updated_at = NOW()
 WHERE status IN ('pending', 'running') AND database_id IS NOT NULL
   AND EXISTS (SELECT 1 FROM pitr_jobs o
                WHERE o.tenant_id = j.tenant_id AND o.database_id = j.database_id
                  AND o.status IN ('pending', 'running')
                  AND (o.created_at, o.id) > (j.created_at, j.id));
CREATE UNIQUE INDEX IF NOT EXISTS pitr_jobs_one_active
    ON pitr_jobs (tenant_id, database_id) WHERE status IN ('pending', 'running');
