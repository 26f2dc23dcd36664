-- History file rows do not fit the narrower column.
DELETE FROM wal_segments WHERE char_length(segment_name) > 24;
ALTER TABLE wal_segments ALTER COLUMN segment_name TYPE VARCHAR(24);
