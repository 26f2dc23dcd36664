-- A chunked upload that breaks off leaves its manifest 'uploading'; the agent
-- resumes it and only a committed manifest counts as a usable backup.
ALTER TABLE backup_manifests
    ADD COLUMN state      VARCHAR(20) NOT NULL DEFAULT 'committed',
    ADD COLUMN updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD CONSTRAINT backup_manifests_state_check CHECK (state IN ('uploading', 'committed'));
