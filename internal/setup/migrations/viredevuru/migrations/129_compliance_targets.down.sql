DROP TABLE IF EXISTS compliance_targets;
