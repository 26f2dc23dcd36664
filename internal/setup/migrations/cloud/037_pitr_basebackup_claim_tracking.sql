-- When an agent claimed a base backup and when the job last changed, so that
-- uploads that stopped moving can be recognised and claimed again.
ALTER TABLE pitr_basebackups
    ADD COLUMN claimed_at TIMESTAMPTZ,
    ADD COLUMN updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW();

CREATE INDEX pitr_basebackups_uploading_claim_idx
    ON pitr_basebackups (claimed_at, updated_at)
    WHERE status = 'uploading';
