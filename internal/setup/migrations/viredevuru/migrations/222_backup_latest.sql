-- Each database's newest backups, kept by triggers on backups so that the
-- pages over every database of a tenant (cockpit, inventory, compliance)
-- read one row per database instead of walking the backups' indexes
-- several times for each. A database without a backup has no row. Each
-- figure is the row the pages' own orderings pick:
--   by start       started_at DESC NULLS LAST
--   by attempt     COALESCE(completed_at, started_at, created_at) DESC
--   by completion  completed_at DESC NULLS LAST
-- recent_started holds the start times of the newest 14 backups that have
-- started, newest first, and recent_outcomes their outcomes in the same
-- order, one letter each: t a success, f anything else. history holds the
-- newest 14 by attempt, newest first, as "status:completion" separated by
-- commas, the completion in microseconds since the epoch (empty: none),
-- so that a page of every database reads one text each rather than
-- fourteen formatted times.
-- Only backups of the database's own tenant count.
CREATE TABLE IF NOT EXISTS backup_latest (
  database_id UUID PRIMARY KEY,
  tenant_id UUID NOT NULL,
  newest_status TEXT,                   -- the newest by start
  failed_id UUID,                       -- the newest failed by start
  failed_started_at TIMESTAMPTZ,
  failed_message TEXT,                  -- the newest failed with a message, by start
  failed_message_at TIMESTAMPTZ,
  success_started_at TIMESTAMPTZ,       -- the latest start of a success
  success_completed_at TIMESTAMPTZ,     -- the newest success by completion
  success_completed_size BIGINT,
  success_id UUID,                      -- the newest success by attempt
  success_at TIMESTAMPTZ,
  success_size BIGINT,
  success_sha TEXT,
  attempt_id UUID,                      -- the newest by attempt
  attempt_status TEXT,
  attempt_at TIMESTAMPTZ,
  attempt_path TEXT,
  recent_started TIMESTAMPTZ[] NOT NULL DEFAULT '{}',
  recent_outcomes TEXT NOT NULL DEFAULT '',
  history TEXT NOT NULL DEFAULT ''
);

-- Figures for the named databases, read afresh from the backups. Newest
-- rows cannot be added up like counts, so the rows are locked first, in a
-- fixed order: a second writer of the same database waits here until the
-- first has committed and then reads what it wrote, instead of overwriting
-- it with a view that lacks it.
CREATE OR REPLACE FUNCTION backup_latest_refresh(ids UUID[]) RETURNS void
-- One plan for any set of ids: planning the statements afresh for every
-- write of a backup cost more than running them.
LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $$
BEGIN
  IF ids IS NULL OR cardinality(ids) = 0 THEN
    RETURN;
  END IF;
  INSERT INTO backup_latest (database_id, tenant_id)
  SELECT d.id, d.tenant_id FROM databases d WHERE d.id = ANY (ids) ORDER BY d.id
  ON CONFLICT (database_id) DO NOTHING;
  PERFORM 1 FROM backup_latest l WHERE l.database_id = ANY (ids) ORDER BY l.database_id FOR UPDATE;

  UPDATE backup_latest l SET
    tenant_id = d.tenant_id,
    newest_status = n.status,
    failed_id = f.id,
    failed_started_at = f.started_at,
    failed_message = e.error_message,
    failed_message_at = e.started_at,
    success_started_at = ss.started_at,
    success_completed_at = c.completed_at,
    success_completed_size = c.size_bytes,
    success_id = s.id,
    success_at = s.at,
    success_size = s.size_bytes,
    success_sha = s.artifact_sha256,
    attempt_id = a.id,
    attempt_status = a.status,
    attempt_at = a.at,
    attempt_path = a.storage_path,
    recent_started = r.started,
    recent_outcomes = r.outcomes,
    history = h.points
  FROM databases d
  CROSS JOIN LATERAL (SELECT b.status FROM backups b WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id
    ORDER BY b.started_at DESC NULLS LAST LIMIT 1) n
  LEFT JOIN LATERAL (SELECT b.id, b.started_at FROM backups b WHERE b.tenant_id = d.tenant_id
    AND b.database_id = d.id AND b.status = 'failed' ORDER BY b.started_at DESC NULLS LAST LIMIT 1) f ON true
  LEFT JOIN LATERAL (SELECT b.started_at FROM backups b WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id
    AND b.status = 'success' AND b.started_at IS NOT NULL ORDER BY b.started_at DESC NULLS LAST LIMIT 1) ss ON true
  LEFT JOIN LATERAL (SELECT b.error_message, b.started_at FROM backups b WHERE b.tenant_id = d.tenant_id
    AND b.database_id = d.id AND b.status = 'failed' AND b.error_message <> ''
    ORDER BY b.started_at DESC NULLS LAST LIMIT 1) e ON true
  LEFT JOIN LATERAL (SELECT b.completed_at, b.size_bytes FROM backups b WHERE b.tenant_id = d.tenant_id
    AND b.database_id = d.id AND b.status = 'success' ORDER BY b.completed_at DESC NULLS LAST LIMIT 1) c ON true
  LEFT JOIN LATERAL (SELECT b.id, COALESCE(b.completed_at, b.started_at, b.created_at) AS at, b.size_bytes,
    b.artifact_sha256 FROM backups b WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id
    AND b.status = 'success' ORDER BY at DESC LIMIT 1) s ON true
  CROSS JOIN LATERAL (SELECT b.id, b.status, COALESCE(b.completed_at, b.started_at, b.created_at) AS at,
    b.storage_path FROM backups b WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id
    ORDER BY at DESC LIMIT 1) a
  CROSS JOIN LATERAL (SELECT COALESCE(array_agg(x.started_at ORDER BY x.started_at DESC), '{}') AS started,
    COALESCE(string_agg(CASE WHEN x.status = 'success' THEN 't' ELSE 'f' END, '' ORDER BY x.started_at DESC),
      '') AS outcomes
    FROM (SELECT b.started_at, b.status FROM backups b WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id
      AND b.started_at IS NOT NULL ORDER BY b.started_at DESC NULLS LAST LIMIT 14) x) r
  CROSS JOIN LATERAL (SELECT COALESCE(string_agg(x.status || ':' ||
      COALESCE((EXTRACT(EPOCH FROM x.completed_at) * 1000000)::bigint::text, ''), ',' ORDER BY x.at DESC), '')
      AS points
    FROM (SELECT b.status, b.completed_at, COALESCE(b.completed_at, b.started_at, b.created_at) AS at
      FROM backups b WHERE b.tenant_id = d.tenant_id AND b.database_id = d.id ORDER BY at DESC LIMIT 14) x) h
  WHERE d.id = ANY (ids) AND l.database_id = d.id;

  -- A database without backups, or gone, keeps no row.
  DELETE FROM backup_latest l WHERE l.database_id = ANY (ids) AND NOT EXISTS (
    SELECT 1 FROM databases d JOIN backups b ON b.tenant_id = d.tenant_id AND b.database_id = d.id
    WHERE d.id = l.database_id);
END
$$;

CREATE OR REPLACE FUNCTION backup_latest_apply() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  ids UUID[];
BEGIN
  IF TG_OP = 'INSERT' THEN
    SELECT array_agg(DISTINCT database_id) INTO ids FROM new_rows;
  ELSIF TG_OP = 'DELETE' THEN
    SELECT array_agg(DISTINCT database_id) INTO ids FROM old_rows;
  ELSE
    -- Only a change of what the figures read moves them: progress and
    -- prune marks write nothing here.
    SELECT array_agg(DISTINCT x.database_id) INTO ids FROM (
      SELECT unnest(ARRAY[o.database_id, w.database_id]) AS database_id
      FROM old_rows o JOIN new_rows w ON w.id = o.id
      WHERE (o.tenant_id, o.database_id, o.status, o.started_at, o.completed_at, o.created_at, o.error_message,
             o.size_bytes, o.artifact_sha256, o.storage_path)
        IS DISTINCT FROM (w.tenant_id, w.database_id, w.status, w.started_at, w.completed_at, w.created_at,
             w.error_message, w.size_bytes, w.artifact_sha256, w.storage_path)
      -- A changed id is a row gone and a row come.
      UNION ALL
      SELECT o.database_id FROM old_rows o WHERE NOT EXISTS (SELECT 1 FROM new_rows w WHERE w.id = o.id)
      UNION ALL
      SELECT w.database_id FROM new_rows w WHERE NOT EXISTS (SELECT 1 FROM old_rows o WHERE o.id = w.id)) x;
  END IF;
  PERFORM backup_latest_refresh(ids);
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION backup_latest_clear() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE backup_latest;
  RETURN NULL;
END
$$;

-- A database that changes tenant takes only its new tenant's backups.
CREATE OR REPLACE FUNCTION backup_latest_database_moved() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM backup_latest_refresh(ARRAY[NEW.id]);
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS backups_latest_insert ON backups;
DROP TRIGGER IF EXISTS backups_latest_update ON backups;
DROP TRIGGER IF EXISTS backups_latest_delete ON backups;
DROP TRIGGER IF EXISTS backups_latest_truncate ON backups;
DROP TRIGGER IF EXISTS databases_backup_latest_tenant ON databases;
CREATE TRIGGER backups_latest_insert AFTER INSERT ON backups
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_latest_apply();
CREATE TRIGGER backups_latest_update AFTER UPDATE ON backups
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_latest_apply();
CREATE TRIGGER backups_latest_delete AFTER DELETE ON backups
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_latest_apply();
CREATE TRIGGER backups_latest_truncate AFTER TRUNCATE ON backups
  FOR EACH STATEMENT EXECUTE FUNCTION backup_latest_clear();
CREATE TRIGGER databases_backup_latest_tenant AFTER UPDATE OF tenant_id ON databases
  FOR EACH ROW WHEN (OLD.tenant_id IS DISTINCT FROM NEW.tenant_id) EXECUTE FUNCTION backup_latest_database_moved();

-- The backups already there. Creating the triggers locked out writers of
-- backups until this migration commits, so none is missed.
DELETE FROM backup_latest;
SELECT backup_latest_refresh(array_agg(DISTINCT database_id)) FROM backups;
