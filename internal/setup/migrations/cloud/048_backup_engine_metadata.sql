-- Which dump engine produced a backup, its version, and why the native engine
-- was not used when the agent fell back to the engine tools.
ALTER TABLE backups
    ADD COLUMN engine_used            VARCHAR(64)  NOT NULL DEFAULT '',
    ADD COLUMN engine_version         VARCHAR(255) NOT NULL DEFAULT '',
    ADD COLUMN engine_fallback_reason VARCHAR(64)  NOT NULL DEFAULT '';
