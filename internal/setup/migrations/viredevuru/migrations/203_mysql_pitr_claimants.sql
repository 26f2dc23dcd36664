-- The agent that claimed a MySQL base-backup or restore job; only it may
-- store or report on the job.
ALTER TABLE mysql_pitr_basebackups ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE mysql_pitr_restore_jobs ADD COLUMN IF NOT EXISTS claimed_by TEXT NOT NULL DEFAULT '';

-- One active job per database, so two requests at once cannot both queue.
-- Where two were queued before, the older ones end so the indexes can be
-- built; the newest stays. Base backups know no cancel: the older ones
-- end as failed with the reason.
UPDATE mysql_pitr_basebackups b
   SET status = 'failed', error_message = 'superseded by a newer job', updated_at = NOW()
 WHERE status IN ('pending', 'uploading')
   AND EXISTS (SELECT 1 FROM mysql_pitr_basebackups o
                WHERE o.tenant_id = b.tenant_id AND o.database_id = b.database_id
                  AND o.status IN ('pending', 'uploading')
                  AND (o.created_at, o.id) > (b.created_at, b.id));
CREATE UNIQUE INDEX IF NOT EXISTS mysql_pitr_basebackups_one_active
    ON mysql_pitr_basebackups (tenant_id, database_id) WHERE status IN ('pending', 'uploading');

UPDATE mysql_pitr_restore_jobs j SET status = 'cancelled', updated_at = NOW()
 WHERE status IN ('pending', 'running') AND NOT dry_run AND database_id IS NOT NULL
   AND EXISTS (SELECT 1 FROM mysql_pitr_restore_jobs o
                WHERE o.tenant_id = j.tenant_id AND o.database_id = j.database_id
                  AND o.status IN ('pending', 'running') AND NOT o.dry_run
                  AND (o.created_at, o.id) > (j.created_at, j.id));
CREATE UNIQUE INDEX IF NOT EXISTS mysql_pitr_restore_jobs_one_active
    ON mysql_pitr_restore_jobs (tenant_id, database_id) WHERE status IN ('pending', 'running') AND NOT dry_run;
