-- The user who performed an audited action; NULL for entries written by the
-- system itself.
ALTER TABLE audit_log
    ADD COLUMN IF NOT EXISTS actor UUID REFERENCES users(id) ON DELETE SET NULL;

CREATE INDEX IF NOT EXISTS idx_audit_actor ON audit_log (actor);
