DROP TABLE IF EXISTS setup_state;
