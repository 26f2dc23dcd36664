DROP TABLE IF EXISTS alert_cooldowns;
DROP TABLE IF EXISTS alert_history;
DROP TABLE IF EXISTS alert_rules;
DROP TABLE IF EXISTS alert_channels;
