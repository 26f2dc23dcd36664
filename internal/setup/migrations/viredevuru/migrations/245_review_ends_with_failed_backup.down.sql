DROP TRIGGER IF EXISTS backup_requests_end_review ON backup_requests;
DROP FUNCTION IF EXISTS backup_requests_end_review();
