-- The newest transaction end (commit or abort record) each archived WAL
-- segment holds, read by the console from the segment at upload. A replay
-- to a point in time stops before the first such record stamped after the
-- target and fails where none follows, so these stamps, not the times the
-- console received the segments, bound the targets a restore can reach.
-- `xact_scanned` tells a segment that was read (then `last_xact_at` NULL
-- means it holds no transaction end) from one that was not: rows recorded
-- before and uploads sealed by the agent keep their archive time as the
-- only bound known.
ALTER TABLE wal_segments
    ADD COLUMN IF NOT EXISTS xact_scanned BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS last_xact_at TIMESTAMPTZ;
-- The search for the segment that holds a target: among the segments read
-- by that stamp, among the others by their archive time, each from its
-- index alone.
CREATE INDEX IF NOT EXISTS wal_segments_tenant_db_last_xact_idx
  ON wal_segments (tenant_id, database_id, last_xact_at) INCLUDE (segment_name)
  WHERE char_length(segment_name) = 24 AND xact_scanned;
CREATE INDEX IF NOT EXISTS wal_segments_tenant_db_unread_archived_idx
  ON wal_segments (tenant_id, database_id, archived_at) INCLUDE (segment_name)
  WHERE char_length(segment_name) = 24 AND NOT xact_scanned;
-- The count of the segments named after the one found, from it on.
CREATE INDEX IF NOT EXISTS wal_segments_tenant_db_segment_name_idx
  ON wal_segments (tenant_id, database_id, segment_name)
  WHERE char_length(segment_name) = 24;
