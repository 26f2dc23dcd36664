-- Up to when each rule's time-window evaluator has read its rows. A pass
-- that comes late (the console was down, the last pass ran long) reads from
-- there on, so that no failure slips out of a fixed window unseen.
ALTER TABLE alert_rules ADD COLUMN IF NOT EXISTS evaluated_until TIMESTAMPTZ;

-- One finding is one signal of one database at one data point: recorded at
-- most once, also when two console processes evaluate at the same time.
CREATE UNIQUE INDEX IF NOT EXISTS backup_anomaly_events_finding_key
    ON backup_anomaly_events (tenant_id, database_id, signal, first_anomaly_at);
