-- The activity feed and the audit downloads read a tenant's rows of a time
-- window, newest first. The (tenant, time) indexes find the window inside
-- the tenant's own rows and yield the audit log in its download order. The
-- feed takes the newest 200 events of each source by the time of its event,
-- which follows the row's status; the expression indexes hold the rows in
-- that order (the expressions are those of the feed's statements), so the
-- feed reads 200 rows instead of the whole window.
CREATE INDEX IF NOT EXISTS idx_backup_requests_tenant_requested ON backup_requests (tenant_id, requested_at DESC);
CREATE INDEX IF NOT EXISTS idx_backups_tenant_created ON backups (tenant_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_pitr_jobs_tenant_created ON pitr_jobs (tenant_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_tenant_created ON audit_log (tenant_id, created_at DESC, id DESC);

CREATE INDEX IF NOT EXISTS idx_backup_requests_tenant_event ON backup_requests (tenant_id,
    (CASE status WHEN 'claimed' THEN COALESCE(claimed_at, requested_at)
      WHEN 'completed' THEN COALESCE(completed_at, requested_at)
      WHEN 'failed' THEN COALESCE(completed_at, requested_at) ELSE requested_at END) DESC,
    requested_at DESC, request_id DESC);
CREATE INDEX IF NOT EXISTS idx_backups_tenant_event ON backups (tenant_id,
    (CASE WHEN status IN ('success', 'completed', 'failed') THEN COALESCE(completed_at, started_at, created_at)
      ELSE COALESCE(started_at, created_at) END) DESC,
    created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_pitr_jobs_tenant_event ON pitr_jobs (tenant_id,
    (CASE WHEN status IN ('success', 'completed', 'failed') THEN updated_at ELSE created_at END) DESC,
    created_at DESC, id DESC);
