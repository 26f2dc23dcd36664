-- A tenant's chain is read in ascending id: the index yields its rows in
-- that order without reading other tenants' rows or sorting.
CREATE INDEX IF NOT EXISTS idx_audit_tenant_id ON audit_log (tenant_id, id);
