ALTER TABLE backups
    DROP COLUMN IF EXISTS engine_fallback_reason,
    DROP COLUMN IF EXISTS engine_version,
    DROP COLUMN IF EXISTS engine_used;
