-- A per-database WAL retention in days for point-in-time recovery; NULL
-- keeps the database's normal retention.
ALTER TABLE databases
    ADD COLUMN wal_retention_days INT,
    ADD CONSTRAINT databases_wal_retention_days_check CHECK (wal_retention_days BETWEEN 1 AND 36500);
