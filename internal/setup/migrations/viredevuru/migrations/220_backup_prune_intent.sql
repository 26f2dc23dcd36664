-- A prune run stamps its batch here before it removes the artifacts and
-- marks the rows pruned after. A run that dies in between leaves rows whose
-- artifact is gone but which still read as present; the stamp is how the
-- next run tells those apart from an artifact merely missing from the
-- active target, and marks them pruned.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS prune_started_at TIMESTAMPTZ;
CREATE INDEX IF NOT EXISTS idx_backups_prune_started ON backups (tenant_id)
  WHERE prune_started_at IS NOT NULL AND pruned_at IS NULL;
