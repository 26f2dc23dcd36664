DROP INDEX IF EXISTS pitr_basebackups_uploading_claim_idx;
ALTER TABLE pitr_basebackups
    DROP COLUMN IF EXISTS updated_at,
    DROP COLUMN IF EXISTS claimed_at;
