-- What a drill proof shows about the backup that was restored: its stored
-- size, format, engine and checksums, copied when the drill is queued so the
-- proof does not change when the backup row does. The artifact checksum
-- reported by the agent is kept with the backup itself.
ALTER TABLE drill_runs
    ADD COLUMN object_size_bytes BIGINT  NOT NULL DEFAULT 0,
    ADD COLUMN backup_format     TEXT    NOT NULL DEFAULT '',
    ADD COLUMN engine            TEXT    NOT NULL DEFAULT '',
    ADD COLUMN manifest_sha256   TEXT    NOT NULL DEFAULT '',
    ADD COLUMN manifest_chunks   INTEGER NOT NULL DEFAULT 0,
    ADD COLUMN cleanup_status    TEXT    NOT NULL DEFAULT '',
    ADD CONSTRAINT drill_runs_object_size_bytes_check CHECK (object_size_bytes >= 0),
    ADD CONSTRAINT drill_runs_manifest_chunks_check CHECK (manifest_chunks >= 0);

ALTER TABLE backups
    ADD COLUMN artifact_sha256 VARCHAR(64) NOT NULL DEFAULT '';
