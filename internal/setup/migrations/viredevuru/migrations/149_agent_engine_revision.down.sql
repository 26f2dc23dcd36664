ALTER TABLE agents DROP COLUMN IF EXISTS engine_revision;
