-- A database is no longer just active or not: it can be paused by an
-- operator, tombstoned (gone for good, never backed up again) or waiting for
-- review. The type may already exist where it was created by hand.
DO $$
BEGIN
    IF to_regtype('database_lifecycle_status') IS NULL THEN
        CREATE TYPE database_lifecycle_status AS ENUM ('active', 'paused', 'tombstoned', 'needs_review');
    END IF;
END
$$;

ALTER TABLE databases
    ADD COLUMN lifecycle_status database_lifecycle_status NOT NULL DEFAULT 'active';

-- An inactive database was switched off for a reason nobody recorded; it
-- waits for a person to look at it rather than silently becoming paused.
UPDATE databases
   SET lifecycle_status = CASE WHEN is_active THEN 'active' ELSE 'needs_review' END::database_lifecycle_status;

ALTER TABLE databases DROP COLUMN is_active;
