ALTER TABLE pitr_basebackups DROP COLUMN IF EXISTS attempts;
