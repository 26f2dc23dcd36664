-- Saving a directory target proves it with a round trip: a marker file is
-- written, read back and removed. The hash of the marker is kept as evidence
-- of the last successful check.
ALTER TABLE storage_targets
    ADD COLUMN IF NOT EXISTS round_trip_sha256 VARCHAR(64) NOT NULL DEFAULT '';
