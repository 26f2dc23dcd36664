-- Values beyond the 32-bit range cannot be kept in the narrower column.
UPDATE drill_runs SET rto_ms = 2147483647 WHERE rto_ms > 2147483647;
ALTER TABLE drill_runs ALTER COLUMN rto_ms TYPE INTEGER;
