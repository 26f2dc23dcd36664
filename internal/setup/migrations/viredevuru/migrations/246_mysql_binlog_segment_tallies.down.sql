DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_insert ON mysql_binlog_segments;
DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_update ON mysql_binlog_segments;
DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_delete ON mysql_binlog_segments;
DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_truncate ON mysql_binlog_segments;
DROP FUNCTION IF EXISTS mysql_binlog_segment_tallies_apply();
DROP FUNCTION IF EXISTS mysql_binlog_segment_tallies_clear();
DROP FUNCTION IF EXISTS mysql_binlog_files_between(UUID, UUID, BIGINT, BIGINT);
DROP FUNCTION IF EXISTS mysql_binlog_bucket(BIGINT, INT);
DROP TABLE IF EXISTS mysql_binlog_segment_tallies;
