-- A data-age gap in milliseconds passes the 32-bit range after about 25 days;
-- an agent that restores an old backup must not fail its drill report.
ALTER TABLE drill_runs ALTER COLUMN rpo_ms TYPE BIGINT;
