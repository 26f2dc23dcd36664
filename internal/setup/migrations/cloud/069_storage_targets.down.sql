DROP TABLE IF EXISTS storage_targets;
