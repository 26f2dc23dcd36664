ALTER TABLE table_pitr_jobs DROP COLUMN IF EXISTS claim_token;
ALTER TABLE pitr_basebackups DROP COLUMN IF EXISTS claim_token;
ALTER TABLE pitr_jobs DROP COLUMN IF EXISTS claim_token;
