DROP INDEX IF EXISTS pitr_basebackups_tenant_db_lsn_idx;
ALTER TABLE pitr_basebackups
    DROP COLUMN IF EXISTS lsn_end,
    DROP COLUMN IF EXISTS lsn_start;
