DROP TABLE IF EXISTS ha_lease_history;
DROP TABLE IF EXISTS ha_lease;
