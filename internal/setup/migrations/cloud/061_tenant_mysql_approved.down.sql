ALTER TABLE tenants
    DROP COLUMN IF EXISTS mysql_approved_at,
    DROP COLUMN IF EXISTS mysql_approved;
