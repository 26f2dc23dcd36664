ALTER TABLE restore_to_db_jobs DROP COLUMN IF EXISTS claim_token;
