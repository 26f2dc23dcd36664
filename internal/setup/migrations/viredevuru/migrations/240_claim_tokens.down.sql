ALTER TABLE backup_requests DROP COLUMN IF EXISTS claim_token;
ALTER TABLE drill_runs DROP COLUMN IF EXISTS claim_token;
