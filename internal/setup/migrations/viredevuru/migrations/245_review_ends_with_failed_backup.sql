-- A restore test that an operator asked for runs with the backup its
-- request brings. When that request ends without a backup (failed,
-- cancelled, expired or timed out), no restore-test report will come to
-- end the review: the database would stay in review until some later
-- backup of its schedule, and meanwhile refuse a new restore test and
-- "Backup jetzt". The review ends with the request instead, so that the
-- operator sees the failed request and may ask again. A request still open
-- for the database keeps the review, since its backup carries the test.
CREATE OR REPLACE FUNCTION backup_requests_end_review() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE databases SET lifecycle_status = 'active', updated_at = now()
   WHERE tenant_id = NEW.tenant_id AND name = NEW.database_name AND lifecycle_status = 'needs_review'
     AND NOT EXISTS (SELECT 1 FROM backup_requests o
                      WHERE o.tenant_id = NEW.tenant_id AND o.database_name = NEW.database_name
                        AND o.status IN ('pending', 'claimed'));
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS backup_requests_end_review ON backup_requests;
CREATE TRIGGER backup_requests_end_review
  AFTER UPDATE OF status ON backup_requests
  FOR EACH ROW
  WHEN (OLD.status IN ('pending', 'claimed') AND NEW.status IN ('failed', 'cancelled', 'expired', 'timed_out'))
  EXECUTE FUNCTION backup_requests_end_review();
