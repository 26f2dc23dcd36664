ALTER TABLE approval_requests
    DROP COLUMN IF EXISTS executed_at,
    DROP COLUMN IF EXISTS execution_error,
    DROP COLUMN IF EXISTS execution_status;
