ALTER TABLE agents ALTER COLUMN version TYPE VARCHAR(50) USING left(version, 50);
