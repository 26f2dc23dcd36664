-- The purge worker drains due entries oldest first.
CREATE INDEX idx_account_deletion_purge_queue_drain
    ON account_deletion_purge_queue (next_attempt_at, enqueued_at)
    WHERE status = 'pending';

-- An archived segment or binlog file without its storage key could never be
-- read back or removed: the key must be given on every insert.
ALTER TABLE wal_segments ALTER COLUMN storage_key DROP DEFAULT;
ALTER TABLE mysql_binlog_segments ALTER COLUMN storage_key DROP DEFAULT;
