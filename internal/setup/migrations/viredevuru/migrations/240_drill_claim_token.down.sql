ALTER TABLE drill_runs DROP COLUMN IF EXISTS claim_token;
