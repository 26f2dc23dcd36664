-- Storage class of a chunk's object; rarely read chunks can move to a
-- cheaper tier.
ALTER TABLE chunks
    ADD COLUMN storage_tier TEXT NOT NULL DEFAULT 'standard',
    ADD CONSTRAINT chunks_storage_tier_check CHECK (storage_tier IN ('standard', 'infrequent', 'archive'));
