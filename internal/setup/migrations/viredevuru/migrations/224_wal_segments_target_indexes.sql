-- Indexes for the restore request's lookups, so that they read what a
-- target needs instead of every indexed segment. All of them cover only
-- WAL segments (24-character names), as those lookups do; LSNs are
-- unsigned values held in BIGINT, ordered with the sign bit flipped.
--
-- The chain from a base backup to a target, by start LSN.
CREATE INDEX IF NOT EXISTS wal_segments_tenant_db_lsn_start_idx
  ON wal_segments (tenant_id, database_id, (lsn_start # (-9223372036854775807 - 1)))
  WHERE char_length(segment_name) = 24;
-- Rows spanning 16 MiB or more, which a start-LSN range would miss where
-- they reach into it from far before. The archive never records such a row;
-- the index keeps the lookup exact should one exist.
CREATE INDEX IF NOT EXISTS wal_segments_tenant_db_long_idx
  ON wal_segments (tenant_id, database_id)
  WHERE char_length(segment_name) = 24
    AND (lsn_end # (-9223372036854775807 - 1))::numeric - (lsn_start # (-9223372036854775807 - 1))::numeric >= 16777216;
-- The segments archived after a target: counted and searched for the
-- lowest name from the index alone.
CREATE INDEX IF NOT EXISTS wal_segments_tenant_db_archived_name_idx
  ON wal_segments (tenant_id, database_id, archived_at) INCLUDE (segment_name)
  WHERE char_length(segment_name) = 24;
