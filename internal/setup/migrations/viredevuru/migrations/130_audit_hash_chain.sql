-- Tamper evidence for the audit trail: every entry carries the hash of the
-- tenant's previous entry and its own hash. Entries written before these
-- columns existed keep NULL until the console's backfill fills them.
ALTER TABLE audit_log ADD COLUMN IF NOT EXISTS prev_hash  TEXT;
ALTER TABLE audit_log ADD COLUMN IF NOT EXISTS entry_hash TEXT;

COMMENT ON COLUMN audit_log.prev_hash IS
    'entry_hash des vorherigen Eintrags desselben Mandanten (Reihenfolge nach id); leerer Text beim ersten Eintrag';
COMMENT ON COLUMN audit_log.entry_hash IS
    'SHA-256 (64 Hex-Zeichen, klein) über den kanonischen Text dieses Eintrags, gefolgt von prev_hash; NULL nur bei Alteinträgen bis zum Backfill';

CREATE INDEX IF NOT EXISTS idx_audit_entry_hash ON audit_log (tenant_id, entry_hash);
