ALTER TABLE storage_targets DROP COLUMN IF EXISTS round_trip_sha256;
