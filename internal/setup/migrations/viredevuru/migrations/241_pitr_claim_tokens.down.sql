ALTER TABLE pitr_jobs DROP COLUMN IF EXISTS claim_token;
