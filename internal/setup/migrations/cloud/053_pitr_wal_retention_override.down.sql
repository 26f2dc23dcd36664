ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_wal_retention_days_check;
ALTER TABLE databases DROP COLUMN IF EXISTS wal_retention_days;
