-- MySQL/MariaDB point-in-time restore requests. basebackup_id has no
-- foreign key: the job keeps naming the base backup it was planned with.
CREATE TABLE mysql_pitr_restore_jobs (
    id                 UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id          UUID         NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    database_id        UUID         REFERENCES databases(id) ON DELETE SET NULL,
    database_name      VARCHAR(255) NOT NULL DEFAULT '',
    target_time        TIMESTAMPTZ  NOT NULL,
    base_gtid_executed TEXT         NOT NULL DEFAULT '',
    basebackup_id      UUID,
    dry_run            BOOLEAN      NOT NULL DEFAULT true,
    status             VARCHAR(20)  NOT NULL DEFAULT 'pending',
    claimed_at         TIMESTAMPTZ,
    error_message      TEXT         NOT NULL DEFAULT '',
    created_at         TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ  NOT NULL DEFAULT NOW(),
    CONSTRAINT mysql_pitr_restore_jobs_status_check
        CHECK (status IN ('pending', 'running', 'success', 'failed', 'dry_run_complete'))
);

CREATE INDEX mysql_pitr_restore_jobs_tenant_idx
    ON mysql_pitr_restore_jobs (tenant_id, created_at DESC);
