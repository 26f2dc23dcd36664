-- Overviews count and list a tenant's backups by status.
CREATE INDEX idx_backups_tenant_status ON backups (tenant_id, status, created_at DESC);
