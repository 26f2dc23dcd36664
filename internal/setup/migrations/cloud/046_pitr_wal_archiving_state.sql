-- Whether the agent reports WAL archiving running for this database.
ALTER TABLE databases
    ADD COLUMN wal_archive_enabled BOOLEAN NOT NULL DEFAULT false;
