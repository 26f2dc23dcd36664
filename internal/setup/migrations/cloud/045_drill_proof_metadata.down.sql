ALTER TABLE backups DROP COLUMN IF EXISTS artifact_sha256;

ALTER TABLE drill_runs DROP CONSTRAINT IF EXISTS drill_runs_manifest_chunks_check;
ALTER TABLE drill_runs DROP CONSTRAINT IF EXISTS drill_runs_object_size_bytes_check;
ALTER TABLE drill_runs
    DROP COLUMN IF EXISTS cleanup_status,
    DROP COLUMN IF EXISTS manifest_chunks,
    DROP COLUMN IF EXISTS manifest_sha256,
    DROP COLUMN IF EXISTS engine,
    DROP COLUMN IF EXISTS backup_format,
    DROP COLUMN IF EXISTS object_size_bytes;
