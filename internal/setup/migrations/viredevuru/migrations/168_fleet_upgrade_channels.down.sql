DROP TABLE IF EXISTS fleet_upgrade_targets;
ALTER TABLE agents DROP COLUMN IF EXISTS upgrade_channel;
