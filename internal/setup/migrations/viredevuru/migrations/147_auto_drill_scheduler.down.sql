ALTER TABLE databases DROP CONSTRAINT IF EXISTS databases_auto_drill_interval_check;
ALTER TABLE databases DROP COLUMN IF EXISTS last_auto_drill_at;
ALTER TABLE databases DROP COLUMN IF EXISTS auto_drill_interval_days;
ALTER TABLE databases DROP COLUMN IF EXISTS auto_drill_enabled;
