DROP TABLE IF EXISTS restore_to_db_jobs;
