-- The LSN range a base backup covers, so restores can pick the base backup
-- from which the WAL archive continues. Unsigned LSNs in BIGINT, same bits.
ALTER TABLE pitr_basebackups
    ADD COLUMN lsn_start BIGINT NOT NULL DEFAULT 0,
    ADD COLUMN lsn_end   BIGINT NOT NULL DEFAULT 0;

CREATE INDEX pitr_basebackups_tenant_db_lsn_idx ON pitr_basebackups (tenant_id, database_id, lsn_end);
