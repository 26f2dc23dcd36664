DROP INDEX IF EXISTS pitr_jobs_running_claim_idx;
ALTER TABLE pitr_jobs DROP COLUMN IF EXISTS claimed_at;
