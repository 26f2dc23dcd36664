-- The WAL segment tally trigger reads each segment a statement writes a
-- few times, not every segment of its database once per prefix touched.
--
-- Where the planner takes wal_segments for a few rows (no statistics yet,
-- or counted by a vacuum while a large insert was still open), the index
-- on (tenant, database) or on (tenant, database, archived_at) looks as
-- cheap as one on the name, and the lookup of the newest moment under a
-- prefix then reads every segment of the database: a statement that
-- writes, reads, renames or prunes many segments takes time square in
-- their number. PL/pgSQL also kept the plans it made at the session's
-- first trigger call (one row, an almost empty table) for every later
-- statement.
--
-- The lookups therefore go through functions that ask for name (or
-- digits) order, and the trigger function plans with sorts disabled,
-- which leaves the name indexes (the tallies' key) as the only way; with
-- sequential scans disabled too, a tally is never looked for by reading
-- the whole table once per row, whatever size the planner believes. So
-- the lookups may keep the plans PL/pgSQL caches (planning them again at
-- every call would cost a one-segment upload more than its work); the
-- statement that joins the two transition tables runs through EXECUTE,
-- planned for the rows at hand. A disabled sort that a
-- statement still needs weighs as a huge cost, which would have every
-- statement compiled by JIT first: JIT is off here. The rows a statement
-- brings are grouped by their deepest prefix before being spread over
-- the levels.

-- The segments of a database named from lo to hi, in name order, with the
-- latest moment a replay can stop in each. Inlined where it is used.
CREATE OR REPLACE FUNCTION wal_segments_named_between(tenant UUID, database UUID, lo TEXT, hi TEXT)
RETURNS TABLE (segment_name TEXT, restorable_until TIMESTAMPTZ)
LANGUAGE sql STABLE AS $$
  SELECT s.segment_name::text, wal_segment_restorable_until(s.xact_scanned, s.last_xact_at, s.archived_at)
  FROM wal_segments s
  WHERE s.tenant_id = tenant AND s.database_id = database AND char_length(s.segment_name) = 24
    AND s.segment_name >= lo AND s.segment_name <= hi
  ORDER BY s.segment_name
$$;

-- The tallies of a database under one prefix, in digit order. Inlined
-- where it is used; only the tallies' key gives that order.
CREATE OR REPLACE FUNCTION wal_segment_tallies_under(tenant UUID, database UUID, prefix TEXT)
RETURNS TABLE (digits TEXT, restorable_until TIMESTAMPTZ)
LANGUAGE sql STABLE AS $$
  SELECT c.digits, c.restorable_until FROM wal_segment_tallies c
  WHERE c.tenant_id = tenant AND c.database_id = database AND c.parent = prefix
  ORDER BY c.digits
$$;

CREATE OR REPLACE FUNCTION wal_segment_tallies_apply() RETURNS trigger
LANGUAGE plpgsql SET enable_sort = off SET enable_seqscan = off SET jit = off AS $$
DECLARE
  tenants UUID[];
  dbs UUID[];
  names TEXT[];
  signs INT[];
  stds INT[];
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments, standard,
                                          restorable_until)
    SELECT c.tenant_id, c.database_id, left(c.p, 2 * k), substr(c.p, 2 * k + 1, 2), sum(c.n), sum(c.std),
           max(c.restorable_until)
    FROM (SELECT tenant_id, database_id, left(segment_name, 22) AS p, count(*) AS n,
                 sum(wal_segment_standard(segment_name, timeline, lsn_start, lsn_end)) AS std,
                 max(wal_segment_restorable_until(xact_scanned, last_xact_at, archived_at)) AS restorable_until
          FROM new_rows WHERE char_length(segment_name) = 24 GROUP BY 1, 2, 3) c
      CROSS JOIN generate_series(0, 10) AS k
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE
      SET segments = t.segments + EXCLUDED.segments, standard = t.standard + EXCLUDED.standard,
          restorable_until = GREATEST(t.restorable_until, EXCLUDED.restorable_until);
    RETURN NULL;
  END IF;
  IF TG_OP = 'DELETE' THEN
    SELECT array_agg(tenant_id), array_agg(database_id), array_agg(segment_name::text), array_agg(-1),
           array_agg(-wal_segment_standard(segment_name, timeline, lsn_start, lsn_end))
    INTO tenants, dbs, names, signs, stds FROM old_rows WHERE char_length(segment_name) = 24;
  ELSE
    -- Only the rows whose place, LSNs or moment changed: the upload's own
    -- follow-up writes (the sealer of a row) change neither. Each such row
    -- leaves its old place (-1) and comes to its new one (+1).
    EXECUTE $q$
      SELECT array_agg(c.tenant_id), array_agg(c.database_id), array_agg(c.segment_name::text), array_agg(c.n),
             array_agg(c.n * wal_segment_standard(c.segment_name, c.timeline, c.lsn_start, c.lsn_end))
      FROM (
        SELECT n.tenant_id, n.database_id, n.segment_name, n.timeline, n.lsn_start, n.lsn_end, 1 AS n
        FROM old_rows o JOIN new_rows n ON n.id = o.id
        WHERE (o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, o.xact_scanned,
               o.last_xact_at, o.archived_at) IS DISTINCT FROM (n.tenant_id, n.database_id, n.segment_name,
               n.timeline, n.lsn_start, n.lsn_end, n.xact_scanned, n.last_xact_at, n.archived_at)
        UNION ALL
        SELECT o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, -1
        FROM old_rows o JOIN new_rows n ON n.id = o.id
        WHERE (o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, o.xact_scanned,
               o.last_xact_at, o.archived_at) IS DISTINCT FROM (n.tenant_id, n.database_id, n.segment_name,
               n.timeline, n.lsn_start, n.lsn_end, n.xact_scanned, n.last_xact_at, n.archived_at)
      ) c WHERE char_length(c.segment_name) = 24$q$
    INTO tenants, dbs, names, signs, stds;
  END IF;
  IF names IS NULL THEN
    RETURN NULL;
  END IF;
  -- Every tally touched is locked here, in key order, even where its
  -- count stays.
  INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments, standard)
  SELECT c.t, c.d, left(c.p, 2 * k), substr(c.p, 2 * k + 1, 2), sum(c.n), sum(c.std)
  FROM (SELECT a.t, a.d, left(a.name, 22) AS p, sum(a.n) AS n, sum(a.std) AS std
        FROM unnest(tenants, dbs, names, signs, stds) AS a(t, d, name, n, std) GROUP BY 1, 2, 3) c
    CROSS JOIN generate_series(0, 10) AS k
  GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
  ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE
    SET segments = t.segments + EXCLUDED.segments, standard = t.standard + EXCLUDED.standard;
  -- The latest moments again, from the segments under the deepest
  -- prefixes and from the children above them.
  UPDATE wal_segment_tallies t
  SET restorable_until = (
    SELECT max(s.restorable_until)
    FROM wal_segments_named_between(t.tenant_id, t.database_id, t.parent || t.digits, t.parent || t.digits || 'FF') s)
  FROM (SELECT DISTINCT a.t, a.d, left(a.n, 20) AS p, substr(a.n, 21, 2) AS g
        FROM unnest(tenants, dbs, names) AS a(t, d, n)) g
  WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.parent = g.p AND t.digits = g.g;
  FOR k IN REVERSE 9..0 LOOP
    UPDATE wal_segment_tallies t
    SET restorable_until = (
      SELECT max(c.restorable_until) FROM wal_segment_tallies_under(t.tenant_id, t.database_id, t.parent || t.digits) c)
    FROM (SELECT DISTINCT a.t, a.d, left(a.n, 2 * k) AS p, substr(a.n, 2 * k + 1, 2) AS g
          FROM unnest(tenants, dbs, names) AS a(t, d, n)) g
    WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.parent = g.p AND t.digits = g.g;
  END LOOP;
  -- A prefix whose last segment went leaves no tally behind.
  DELETE FROM wal_segment_tallies t
  USING (SELECT DISTINCT a.t, a.d, left(a.n, 2 * k) AS p, substr(a.n, 2 * k + 1, 2) AS g
         FROM unnest(tenants, dbs, names) AS a(t, d, n) CROSS JOIN generate_series(0, 10) AS k) g
  WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.parent = g.p AND t.digits = g.g AND t.segments = 0;
  RETURN NULL;
END
$$;
