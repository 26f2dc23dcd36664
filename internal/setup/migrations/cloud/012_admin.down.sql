DROP TABLE IF EXISTS admin_events;
