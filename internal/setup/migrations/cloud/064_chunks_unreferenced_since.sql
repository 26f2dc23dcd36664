-- When the last manifest referring to a chunk went away; the chunk's object
-- is removed after a grace period. NULL while the chunk is referenced.
ALTER TABLE chunks
    ADD COLUMN unreferenced_since TIMESTAMPTZ;

CREATE INDEX idx_chunks_unreferenced_since ON chunks (unreferenced_since)
    WHERE unreferenced_since IS NOT NULL;
