ALTER TABLE backups DROP CONSTRAINT IF EXISTS backups_format_check;
ALTER TABLE backups DROP COLUMN IF EXISTS format;
DROP TABLE IF EXISTS backup_manifest_chunks;
DROP TABLE IF EXISTS backup_manifests;
DROP TABLE IF EXISTS chunks;
