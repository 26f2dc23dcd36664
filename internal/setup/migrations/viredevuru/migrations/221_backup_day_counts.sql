-- The history's counts per UTC day and database, kept by triggers on
-- backups so that a page over a month reads a few hundred rows instead of
-- every backup of the period. n counts every backup started that day (also
-- those still running), ok and failed the finished ones, bytes the size of
-- the successful ones. Statement triggers add what a statement's new rows
-- bring and take away what its old rows brought; an update that changes
-- none of the counted columns writes nothing.
CREATE TABLE IF NOT EXISTS backup_day_counts (
  tenant_id UUID NOT NULL,
  day DATE NOT NULL,
  database_id UUID NOT NULL,
  n BIGINT NOT NULL DEFAULT 0,
  ok BIGINT NOT NULL DEFAULT 0,
  failed BIGINT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (tenant_id, day, database_id)
);

-- The period's first day, which begins part-way, is read from the backups
-- by tenant and start.
CREATE INDEX IF NOT EXISTS idx_backups_tenant_started ON backups (tenant_id, started_at);

CREATE OR REPLACE FUNCTION backup_day_counts_apply() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO backup_day_counts AS c (tenant_id, day, database_id, n, ok, failed, bytes)
    SELECT tenant_id, (started_at AT TIME ZONE 'UTC')::date, database_id, count(*),
           count(*) FILTER (WHERE status = 'success'), count(*) FILTER (WHERE status = 'failed'),
           COALESCE(sum(size_bytes) FILTER (WHERE status = 'success'), 0)::bigint
    FROM new_rows WHERE started_at IS NOT NULL
    GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
    ON CONFLICT (tenant_id, day, database_id) DO UPDATE
      SET n = c.n + EXCLUDED.n, ok = c.ok + EXCLUDED.ok, failed = c.failed + EXCLUDED.failed,
          bytes = c.bytes + EXCLUDED.bytes;
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO backup_day_counts AS c (tenant_id, day, database_id, n, ok, failed, bytes)
    SELECT tenant_id, (started_at AT TIME ZONE 'UTC')::date, database_id, -count(*),
           -count(*) FILTER (WHERE status = 'success'), -count(*) FILTER (WHERE status = 'failed'),
           -COALESCE(sum(size_bytes) FILTER (WHERE status = 'success'), 0)::bigint
    FROM old_rows WHERE started_at IS NOT NULL
    GROUP BY 1, 2, 3 ORDER BY 1, 2, 3
    ON CONFLICT (tenant_id, day, database_id) DO UPDATE
      SET n = c.n + EXCLUDED.n, ok = c.ok + EXCLUDED.ok, failed = c.failed + EXCLUDED.failed,
          bytes = c.bytes + EXCLUDED.bytes;
  ELSE
    INSERT INTO backup_day_counts AS c (tenant_id, day, database_id, n, ok, failed, bytes)
    SELECT tenant_id, day, database_id, sum(n)::bigint, sum(ok)::bigint, sum(failed)::bigint, sum(bytes)::bigint
    FROM (
      SELECT tenant_id, (started_at AT TIME ZONE 'UTC')::date AS day, database_id, 1 AS n,
             CASE WHEN status = 'success' THEN 1 ELSE 0 END AS ok,
             CASE WHEN status = 'failed' THEN 1 ELSE 0 END AS failed,
             CASE WHEN status = 'success' THEN COALESCE(size_bytes, 0) ELSE 0 END AS bytes
      FROM new_rows WHERE started_at IS NOT NULL
      UNION ALL
      SELECT tenant_id, (started_at AT TIME ZONE 'UTC')::date, database_id, -1,
             CASE WHEN status = 'success' THEN -1 ELSE 0 END,
             CASE WHEN status = 'failed' THEN -1 ELSE 0 END,
             CASE WHEN status = 'success' THEN -COALESCE(size_bytes, 0) ELSE 0 END
      FROM old_rows WHERE started_at IS NOT NULL
    ) d
    GROUP BY 1, 2, 3
    HAVING sum(n) <> 0 OR sum(ok) <> 0 OR sum(failed) <> 0 OR sum(bytes) <> 0
    ORDER BY 1, 2, 3
    ON CONFLICT (tenant_id, day, database_id) DO UPDATE
      SET n = c.n + EXCLUDED.n, ok = c.ok + EXCLUDED.ok, failed = c.failed + EXCLUDED.failed,
          bytes = c.bytes + EXCLUDED.bytes;
  END IF;
  -- A day whose backups are all gone leaves no row behind, so that nothing
  -- of a deleted database or tenant stays here.
  IF TG_OP <> 'INSERT' THEN
    DELETE FROM backup_day_counts c USING (
      SELECT DISTINCT tenant_id, (started_at AT TIME ZONE 'UTC')::date AS day, database_id
      FROM old_rows WHERE started_at IS NOT NULL) o
    WHERE c.tenant_id = o.tenant_id AND c.day = o.day AND c.database_id = o.database_id AND c.n = 0;
  END IF;
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION backup_day_counts_clear() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE backup_day_counts;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS backups_day_counts_insert ON backups;
DROP TRIGGER IF EXISTS backups_day_counts_update ON backups;
DROP TRIGGER IF EXISTS backups_day_counts_delete ON backups;
DROP TRIGGER IF EXISTS backups_day_counts_truncate ON backups;
CREATE TRIGGER backups_day_counts_insert AFTER INSERT ON backups
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_day_counts_apply();
CREATE TRIGGER backups_day_counts_update AFTER UPDATE ON backups
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_day_counts_apply();
CREATE TRIGGER backups_day_counts_delete AFTER DELETE ON backups
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_day_counts_apply();
CREATE TRIGGER backups_day_counts_truncate AFTER TRUNCATE ON backups
  FOR EACH STATEMENT EXECUTE FUNCTION backup_day_counts_clear();

-- The backups already there, counted once. Creating the triggers locked
-- out writers of backups until this migration commits, so no row arrives
-- between the count and the triggers taking over.
DELETE FROM backup_day_counts;
INSERT INTO backup_day_counts (tenant_id, day, database_id, n, ok, failed, bytes)
SELECT tenant_id, (started_at AT TIME ZONE 'UTC')::date, database_id, count(*),
       count(*) FILTER (WHERE status = 'success'), count(*) FILTER (WHERE status = 'failed'),
       COALESCE(sum(size_bytes) FILTER (WHERE status = 'success'), 0)::bigint
FROM backups WHERE started_at IS NOT NULL
GROUP BY 1, 2, 3;
