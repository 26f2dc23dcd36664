-- The SHA-256 of each archived WAL file's content as the agent sent it, so
-- that an upload of a name already archived is recognised as the same file
-- (accepted, nothing rewritten) or as a conflicting one (refused). Rows
-- archived before the hash was kept carry ''.
ALTER TABLE wal_segments ADD COLUMN IF NOT EXISTS sha256 TEXT NOT NULL DEFAULT '';
