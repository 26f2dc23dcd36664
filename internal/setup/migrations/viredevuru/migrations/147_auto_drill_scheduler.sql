-- Opt-in automatic restore drills per database. last_auto_drill_at is the time
-- of the scheduler's last attempt, successful or not, so a failing database is
-- not retried on every cycle.
ALTER TABLE databases ADD COLUMN IF NOT EXISTS auto_drill_enabled       BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS auto_drill_interval_days INTEGER NOT NULL DEFAULT 7;
ALTER TABLE databases ADD COLUMN IF NOT EXISTS last_auto_drill_at       TIMESTAMPTZ;

ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_auto_drill_interval_check;
ALTER TABLE databases ADD CONSTRAINT databases_auto_drill_interval_check
    CHECK (auto_drill_interval_days BETWEEN 1 AND 3650);
