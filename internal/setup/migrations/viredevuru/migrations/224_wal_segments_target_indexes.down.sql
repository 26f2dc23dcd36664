DROP INDEX IF EXISTS wal_segments_tenant_db_archived_name_idx;
DROP INDEX IF EXISTS wal_segments_tenant_db_long_idx;
DROP INDEX IF EXISTS wal_segments_tenant_db_lsn_start_idx;
