ALTER TABLE mysql_pitr_basebackups DROP COLUMN IF EXISTS claim_token;
ALTER TABLE mysql_pitr_restore_jobs DROP COLUMN IF EXISTS claim_token;
