DROP TABLE IF EXISTS fleet_rollback_halts;
DROP TABLE IF EXISTS fleet_rollback_events;
