-- Base-backup jobs are made for the agent's native engine; 'pg_basebackup'
-- named a tool that the agent does not run for these jobs.
ALTER TABLE pitr_basebackups ALTER COLUMN physical_engine SET DEFAULT 'native';

UPDATE pitr_basebackups SET physical_engine = 'native' WHERE physical_engine = 'pg_basebackup';
