DROP TABLE IF EXISTS mysql_pitr_basebackups;
