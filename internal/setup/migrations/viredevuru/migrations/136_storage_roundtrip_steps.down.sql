ALTER TABLE storage_targets DROP COLUMN IF EXISTS round_trip_step_error;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS round_trip_size_bytes;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS round_trip_delete_ok;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS round_trip_read_ok;
ALTER TABLE storage_targets DROP COLUMN IF EXISTS round_trip_write_ok;
