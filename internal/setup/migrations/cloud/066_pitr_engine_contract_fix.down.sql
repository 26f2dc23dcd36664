-- Rows rewritten by the up migration cannot be told apart; only the default
-- goes back.
ALTER TABLE pitr_basebackups ALTER COLUMN physical_engine SET DEFAULT 'pg_basebackup';
