-- Per-table row counts captured with the dump (canonical JSON); restore tests
-- and drills compare the restored copy against it. NULL until stored.
ALTER TABLE backups
    ADD COLUMN row_count_manifest JSONB;
