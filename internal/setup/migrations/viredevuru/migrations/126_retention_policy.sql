-- Per-database retention: a base number of days plus grandfather-father-son
-- tiers, and a legal hold that stops automatic pruning altogether. Written so
-- that it can be applied again: columns only where missing, constraints
-- replaced.
ALTER TABLE databases ADD COLUMN IF NOT EXISTS retention_days INT NOT NULL DEFAULT 30;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS gfs_daily      INT NOT NULL DEFAULT 0;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS gfs_weekly     INT NOT NULL DEFAULT 0;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS gfs_monthly    INT NOT NULL DEFAULT 0;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS legal_hold     BOOLEAN NOT NULL DEFAULT false;

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_retention_days_check;
ALTER TABLE databases ADD CONSTRAINT databases_retention_days_check
    CHECK (retention_days BETWEEN 0 AND 36500);

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_gfs_daily_check;
ALTER TABLE databases ADD CONSTRAINT databases_gfs_daily_check
    CHECK (gfs_daily BETWEEN 0 AND 999);

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_gfs_weekly_check;
ALTER TABLE databases ADD CONSTRAINT databases_gfs_weekly_check
    CHECK (gfs_weekly BETWEEN 0 AND 999);

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_gfs_monthly_check;
ALTER TABLE databases ADD CONSTRAINT databases_gfs_monthly_check
    CHECK (gfs_monthly BETWEEN 0 AND 999);
