ALTER TABLE backups DROP COLUMN IF EXISTS row_count_manifest;
