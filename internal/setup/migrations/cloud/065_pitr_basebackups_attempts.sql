-- How often a base backup was claimed; a job that keeps being reclaimed is
-- visible as such.
ALTER TABLE pitr_basebackups
    ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
