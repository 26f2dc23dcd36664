-- Operator controls of running and queued jobs (cancel, pause, priority),
-- keyed by job type label and the job's id in its own table. No foreign key to
-- the job tables: a control row may outlive its job.
CREATE TABLE IF NOT EXISTS job_control (
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    job_type   TEXT NOT NULL,
    job_id     UUID NOT NULL,
    cancel     BOOLEAN NOT NULL DEFAULT false,
    paused     BOOLEAN NOT NULL DEFAULT false,
    priority   TEXT NOT NULL DEFAULT 'normal',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (tenant_id, job_type, job_id)
);

-- Every heartbeat reads the tenant's active controls.
CREATE INDEX IF NOT EXISTS idx_job_control_tenant_active
    ON job_control (tenant_id)
    WHERE cancel = true OR paused = true;

INSERT INTO role_permissions (role, permission) VALUES
    ('owner',    'jobs.manage'),
    ('admin',    'jobs.manage'),
    ('operator', 'jobs.manage')
ON CONFLICT DO NOTHING;
