DROP TABLE IF EXISTS backup_requests;
