DROP INDEX IF EXISTS idx_chunks_unreferenced_since;
ALTER TABLE chunks DROP COLUMN IF EXISTS unreferenced_since;
