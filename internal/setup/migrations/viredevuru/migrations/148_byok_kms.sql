-- Envelope encryption at rest under a key provider chosen by the operator
-- (local master-key file, Vault Transit, AWS KMS). The installation has one
-- configuration row (id true). No secret is stored here: key_id names the key,
-- the provider holds it.
CREATE TABLE IF NOT EXISTS kms_config (
    id             BOOLEAN PRIMARY KEY DEFAULT true CHECK (id),
    provider       TEXT NOT NULL DEFAULT 'off',
    endpoint       TEXT NOT NULL DEFAULT '',
    key_id         TEXT NOT NULL DEFAULT '',
    key_version    INTEGER NOT NULL DEFAULT 1,
    last_rotate_at TIMESTAMPTZ
);

INSERT INTO kms_config (id) VALUES (true) ON CONFLICT (id) DO NOTHING;

-- Per-target switch: new artifacts written through the console to this target
-- are encrypted under the provider.
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS kms BOOLEAN NOT NULL DEFAULT false;

-- "kms:v<version>" when the console encrypted the artifact; '' otherwise.
ALTER TABLE backups ADD COLUMN IF NOT EXISTS key_ref TEXT NOT NULL DEFAULT '';

-- Who encrypted the backup that served an on-demand request.
ALTER TABLE backup_requests
    ADD COLUMN IF NOT EXISTS encryption_mode TEXT NOT NULL DEFAULT 'agent';
ALTER TABLE backup_requests DROP CONSTRAINT IF EXISTS backup_requests_encryption_mode_check;
ALTER TABLE backup_requests ADD CONSTRAINT backup_requests_encryption_mode_check
    CHECK (encryption_mode IN ('agent', 'kms'));
