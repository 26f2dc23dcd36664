-- Values beyond the 32-bit range cannot be kept in the narrower column.
UPDATE drill_runs SET rpo_ms = 2147483647 WHERE rpo_ms > 2147483647;
ALTER TABLE drill_runs ALTER COLUMN rpo_ms TYPE INTEGER;
