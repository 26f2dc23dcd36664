-- Restore times of large databases can pass the 32-bit millisecond range
-- (about 25 days); store them as 64-bit like the agent reports them.
ALTER TABLE drill_runs ALTER COLUMN rto_ms TYPE BIGINT;
