-- The result of each round-trip step and the message of the step that failed,
-- so an operator sees whether writing, reading or deleting broke. NULL on rows
-- saved before the steps were recorded.
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS round_trip_write_ok   BOOLEAN;
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS round_trip_read_ok    BOOLEAN;
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS round_trip_delete_ok  BOOLEAN;
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS round_trip_size_bytes BIGINT;
ALTER TABLE storage_targets ADD COLUMN IF NOT EXISTS round_trip_step_error TEXT NOT NULL DEFAULT '';
