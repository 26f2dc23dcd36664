-- A fixed UTC hour for scheduled backups of a database; NULL leaves the
-- timing to the agent's own cycle.
ALTER TABLE databases
    ADD COLUMN backup_schedule_hour INT,
    ADD CONSTRAINT databases_backup_schedule_hour_check CHECK (backup_schedule_hour BETWEEN 0 AND 23);
