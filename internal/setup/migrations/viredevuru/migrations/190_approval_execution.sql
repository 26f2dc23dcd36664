-- What became of an approved request's action: '' until it has run,
-- 'executed' once it succeeded, 'failed' with the operator's line while it
-- can still be run again from the approval page.
ALTER TABLE approval_requests
    ADD COLUMN IF NOT EXISTS execution_status TEXT NOT NULL DEFAULT ''
        CHECK (execution_status IN ('', 'executed', 'failed')),
    ADD COLUMN IF NOT EXISTS execution_error TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS executed_at TIMESTAMPTZ;
