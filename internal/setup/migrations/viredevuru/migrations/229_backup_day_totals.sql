-- The history over a fleet: a tenant's days are summed from one row per
-- day instead of one per database and day, and the few rows it names or
-- leaves out are found through indexes.
--
-- backup_day_totals holds, per tenant and UTC day, the sums of
-- backup_day_counts over every database of the tenant (fixtures
-- included; the history subtracts those few) and dbs, the number of
-- databases with a finished backup that day. Statement triggers on the
-- day counts add what a statement's new rows bring and take away what its
-- old rows brought, in key order as the day counts' own triggers do.
CREATE TABLE IF NOT EXISTS backup_day_totals (
  tenant_id UUID NOT NULL,
  day DATE NOT NULL,
  n BIGINT NOT NULL DEFAULT 0,
  ok BIGINT NOT NULL DEFAULT 0,
  failed BIGINT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  dbs BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (tenant_id, day)
);

-- The failing databases of a day among many, which the history names.
CREATE INDEX IF NOT EXISTS idx_backup_day_counts_failed ON backup_day_counts (tenant_id, day) WHERE failed > 0;
-- The days of a few databases: one database, one agent's, the fixtures.
CREATE INDEX IF NOT EXISTS idx_backup_day_counts_database ON backup_day_counts (database_id, day);

CREATE OR REPLACE FUNCTION backup_day_totals_apply() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO backup_day_totals AS t (tenant_id, day, n, ok, failed, bytes, dbs)
    SELECT tenant_id, day, sum(n), sum(ok), sum(failed), sum(bytes), count(*) FILTER (WHERE ok + failed > 0)
    FROM new_rows GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (tenant_id, day) DO UPDATE
      SET n = t.n + EXCLUDED.n, ok = t.ok + EXCLUDED.ok, failed = t.failed + EXCLUDED.failed,
          bytes = t.bytes + EXCLUDED.bytes, dbs = t.dbs + EXCLUDED.dbs;
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO backup_day_totals AS t (tenant_id, day, n, ok, failed, bytes, dbs)
    SELECT tenant_id, day, -sum(n), -sum(ok), -sum(failed), -sum(bytes), -count(*) FILTER (WHERE ok + failed > 0)
    FROM old_rows GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (tenant_id, day) DO UPDATE
      SET n = t.n + EXCLUDED.n, ok = t.ok + EXCLUDED.ok, failed = t.failed + EXCLUDED.failed,
          bytes = t.bytes + EXCLUDED.bytes, dbs = t.dbs + EXCLUDED.dbs;
  ELSE
    INSERT INTO backup_day_totals AS t (tenant_id, day, n, ok, failed, bytes, dbs)
    SELECT tenant_id, day, sum(n), sum(ok), sum(failed), sum(bytes), sum(dbs)
    FROM (
      SELECT tenant_id, day, n, ok, failed, bytes, (ok + failed > 0)::int AS dbs FROM new_rows
      UNION ALL
      SELECT tenant_id, day, -n, -ok, -failed, -bytes, -(ok + failed > 0)::int FROM old_rows
    ) d
    GROUP BY 1, 2
    HAVING sum(n) <> 0 OR sum(ok) <> 0 OR sum(failed) <> 0 OR sum(bytes) <> 0 OR sum(dbs) <> 0
    ORDER BY 1, 2
    ON CONFLICT (tenant_id, day) DO UPDATE
      SET n = t.n + EXCLUDED.n, ok = t.ok + EXCLUDED.ok, failed = t.failed + EXCLUDED.failed,
          bytes = t.bytes + EXCLUDED.bytes, dbs = t.dbs + EXCLUDED.dbs;
  END IF;
  -- A day without any counted database leaves no row behind.
  IF TG_OP <> 'INSERT' THEN
    DELETE FROM backup_day_totals t USING (SELECT DISTINCT tenant_id, day FROM old_rows) o
    WHERE t.tenant_id = o.tenant_id AND t.day = o.day
      AND NOT EXISTS (SELECT 1 FROM backup_day_counts c WHERE c.tenant_id = t.tenant_id AND c.day = t.day);
  END IF;
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION backup_day_totals_clear() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE backup_day_totals;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS backup_day_counts_totals_insert ON backup_day_counts;
DROP TRIGGER IF EXISTS backup_day_counts_totals_update ON backup_day_counts;
DROP TRIGGER IF EXISTS backup_day_counts_totals_delete ON backup_day_counts;
DROP TRIGGER IF EXISTS backup_day_counts_totals_truncate ON backup_day_counts;
CREATE TRIGGER backup_day_counts_totals_insert AFTER INSERT ON backup_day_counts
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_day_totals_apply();
CREATE TRIGGER backup_day_counts_totals_update AFTER UPDATE ON backup_day_counts
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_day_totals_apply();
CREATE TRIGGER backup_day_counts_totals_delete AFTER DELETE ON backup_day_counts
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION backup_day_totals_apply();
CREATE TRIGGER backup_day_counts_totals_truncate AFTER TRUNCATE ON backup_day_counts
  FOR EACH STATEMENT EXECUTE FUNCTION backup_day_totals_clear();

-- The day counts already there, summed once. Creating the triggers locked
-- out writers of the day counts until this migration commits.
DELETE FROM backup_day_totals;
INSERT INTO backup_day_totals (tenant_id, day, n, ok, failed, bytes, dbs)
SELECT tenant_id, day, sum(n), sum(ok), sum(failed), sum(bytes), count(*) FILTER (WHERE ok + failed > 0)
FROM backup_day_counts GROUP BY 1, 2;
