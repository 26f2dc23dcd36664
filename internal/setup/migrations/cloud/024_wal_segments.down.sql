DROP TABLE IF EXISTS wal_segments;
