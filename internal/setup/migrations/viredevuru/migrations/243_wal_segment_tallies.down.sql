DROP TRIGGER IF EXISTS wal_segments_tallies_insert ON wal_segments;
DROP TRIGGER IF EXISTS wal_segments_tallies_update ON wal_segments;
DROP TRIGGER IF EXISTS wal_segments_tallies_delete ON wal_segments;
DROP TRIGGER IF EXISTS wal_segments_tallies_truncate ON wal_segments;
DROP FUNCTION IF EXISTS wal_segment_tallies_apply();
DROP FUNCTION IF EXISTS wal_segment_tallies_clear();
DROP FUNCTION IF EXISTS wal_segment_restorable_until(BOOLEAN, TIMESTAMPTZ, TIMESTAMPTZ);
DROP FUNCTION IF EXISTS wal_segment_standard(TEXT, INT, BIGINT, BIGINT);
DROP TABLE IF EXISTS wal_segment_tallies;
