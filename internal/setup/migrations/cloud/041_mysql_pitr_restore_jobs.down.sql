DROP TABLE IF EXISTS mysql_pitr_restore_jobs;
