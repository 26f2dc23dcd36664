DROP TABLE IF EXISTS pitr_basebackups;
