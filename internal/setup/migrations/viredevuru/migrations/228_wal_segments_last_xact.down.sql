DROP INDEX IF EXISTS wal_segments_tenant_db_segment_name_idx;
DROP INDEX IF EXISTS wal_segments_tenant_db_unread_archived_idx;
DROP INDEX IF EXISTS wal_segments_tenant_db_last_xact_idx;
ALTER TABLE wal_segments
    DROP COLUMN IF EXISTS last_xact_at,
    DROP COLUMN IF EXISTS xact_scanned;
