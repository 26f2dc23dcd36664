-- Backup history files (segment name, a dot, eight hex digits and ".BACKUP",
-- 40 characters) are archived and indexed next to the WAL segments.
ALTER TABLE wal_segments ALTER COLUMN segment_name TYPE VARCHAR(40);
