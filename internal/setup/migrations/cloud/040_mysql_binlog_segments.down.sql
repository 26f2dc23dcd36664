DROP TABLE IF EXISTS mysql_binlog_segments;
