DROP TABLE IF EXISTS table_pitr_jobs;
