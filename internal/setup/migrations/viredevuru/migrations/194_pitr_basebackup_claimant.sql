-- The agent that claimed a base-backup job; only it may store or report
-- the job's artifact.
ALTER TABLE pitr_basebackups ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT '';

-- One active job per database, so two creates at once cannot both queue.
-- Where two were queued before, the older ones end as cancelled so the
-- index can be built; the newest stays.
UPDATE pitr_basebackups b SET status = 'cancelled', updated_at = NOW()
 WHERE status IN ('pending', 'uploading')
   AND EXISTS (SELECT 1 FROM pitr_basebackups o
                WHERE o.tenant_id = b.tenant_id AND o.database_id = b.database_id
                  AND o.status IN ('pending', 'uploading')
                  AND (o.created_at, o.id) > (b.created_at, b.id));
CREATE UNIQUE INDEX IF NOT EXISTS pitr_basebackups_one_active
    ON pitr_basebackups (tenant_id, database_id) WHERE status IN ('pending', 'uploading');
