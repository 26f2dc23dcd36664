-- What the dry run and the restore request look up for a target, from a
-- few rows however long the archive grows: the segment that holds the
-- target (the lowest name among the segments a replay to it can stop in)
-- and the count of the segments named after it.
--
-- Segment names are 24 hex digits (the upload refuses any other), so they
-- order as a tree of two-digit steps. wal_segment_tallies holds, per
-- database and for every prefix of a name (`parent`, 0 to 20 characters)
-- and the two digits after it (`digits`), the number of WAL segments that
-- begin with parent || digits and the latest moment a replay can stop in
-- one of them (`restorable_until`: the newest transaction end of a segment
-- that was read, the archive time of one that was not; none for a read
-- segment without a transaction end) and how many of them are plain
-- (`standard`: timeline and LSNs are those their name states for a 16 MiB
-- segment). Then:
--   - the segments named after X are those under a greater sibling of one
--     of X's eleven prefixes, counted from at most 255 rows per prefix, and
--     the few that share X's first 22 digits;
--   - the lowest name a replay to T can stop in is found by descending from
--     the root to the lowest child whose `restorable_until` is at or after
--     T, eleven steps, then among at most 256 names;
--   - where every segment of a database is plain and of one timeline, the
--     count of names between two tells whether every segment between them
--     is there, without reading them.
-- Only 24-character names are tallied: the history files the archive also
-- indexes are no segments.
--
-- Statement triggers on wal_segments add what a statement's new rows bring
-- and take away what its old rows brought, locking the tallies they touch
-- in key order, so that two statements never wait on each other the other
-- way round; where rows went or their moments changed, the latest moments
-- of their prefixes are taken again from below, deepest first. A tally
-- that falls to zero leaves no row. No foreign key: the cascades that
-- delete a database's segments reach the tallies through the triggers.
CREATE TABLE IF NOT EXISTS wal_segment_tallies (
  tenant_id UUID NOT NULL,
  database_id UUID NOT NULL,
  parent TEXT NOT NULL,
  digits TEXT NOT NULL,
  segments BIGINT NOT NULL,
  standard BIGINT NOT NULL DEFAULT 0,
  restorable_until TIMESTAMPTZ,
  PRIMARY KEY (tenant_id, database_id, parent, digits)
);

CREATE OR REPLACE FUNCTION wal_segment_restorable_until(xact_scanned BOOLEAN, last_xact_at TIMESTAMPTZ,
                                                        archived_at TIMESTAMPTZ) RETURNS TIMESTAMPTZ
LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN xact_scanned THEN last_xact_at ELSE archived_at END $$;

-- 1 for a segment whose timeline and LSNs are what its name states for a
-- 16 MiB segment (LSNs with the bits of the unsigned value), 0 otherwise.
CREATE OR REPLACE FUNCTION wal_segment_standard(segment_name TEXT, timeline INT, lsn_start BIGINT,
                                                lsn_end BIGINT) RETURNS INT
LANGUAGE sql IMMUTABLE AS $$
  SELECT (substr(segment_name, 17, 6) = '000000'
          AND timeline = ('x' || substr(segment_name, 1, 8))::bit(32)::int
          AND lsn_start = ((('x' || substr(segment_name, 9, 8))::bit(32)::bigint << 32)
                           | (('x' || substr(segment_name, 23, 2))::bit(8)::bigint << 24))
          AND lsn_end = lsn_start + 16777215)::int
$$;

CREATE OR REPLACE FUNCTION wal_segment_tallies_apply() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  tenants UUID[];
  dbs UUID[];
  names TEXT[];
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments, standard,
                                          restorable_until)
    SELECT c.tenant_id, c.database_id, left(c.segment_name, 2 * k), substr(c.segment_name, 2 * k + 1, 2), count(*),
           sum(wal_segment_standard(c.segment_name, c.timeline, c.lsn_start, c.lsn_end)),
           max(wal_segment_restorable_until(c.xact_scanned, c.last_xact_at, c.archived_at))
    FROM new_rows c CROSS JOIN generate_series(0, 10) AS k
    WHERE char_length(c.segment_name) = 24
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE
      SET segments = t.segments + EXCLUDED.segments, standard = t.standard + EXCLUDED.standard,
          restorable_until = GREATEST(t.restorable_until, EXCLUDED.restorable_until);
    RETURN NULL;
  END IF;
  IF TG_OP = 'DELETE' THEN
    SELECT array_agg(tenant_id), array_agg(database_id), array_agg(segment_name::text)
    INTO tenants, dbs, names FROM old_rows WHERE char_length(segment_name) = 24;
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments, standard)
    SELECT c.tenant_id, c.database_id, left(c.segment_name, 2 * k), substr(c.segment_name, 2 * k + 1, 2), -count(*),
           -sum(wal_segment_standard(c.segment_name, c.timeline, c.lsn_start, c.lsn_end))
    FROM old_rows c CROSS JOIN generate_series(0, 10) AS k
    WHERE char_length(c.segment_name) = 24
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE
      SET segments = t.segments + EXCLUDED.segments, standard = t.standard + EXCLUDED.standard;
  ELSE
    -- Only the rows whose place, LSNs or moment changed: the upload's own
    -- follow-up writes (the sealer of a row) change neither.
    SELECT array_agg(c.tenant_id), array_agg(c.database_id), array_agg(c.segment_name::text)
    INTO tenants, dbs, names
    FROM (
      SELECT o.tenant_id, o.database_id, o.segment_name FROM old_rows o JOIN new_rows n ON n.id = o.id
      WHERE (o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, o.xact_scanned,
             o.last_xact_at, o.archived_at) IS DISTINCT FROM (n.tenant_id, n.database_id, n.segment_name, n.timeline,
             n.lsn_start, n.lsn_end, n.xact_scanned, n.last_xact_at, n.archived_at)
      UNION ALL
      SELECT n.tenant_id, n.database_id, n.segment_name FROM old_rows o JOIN new_rows n ON n.id = o.id
      WHERE (o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, o.xact_scanned,
             o.last_xact_at, o.archived_at) IS DISTINCT FROM (n.tenant_id, n.database_id, n.segment_name, n.timeline,
             n.lsn_start, n.lsn_end, n.xact_scanned, n.last_xact_at, n.archived_at)
    ) c WHERE char_length(c.segment_name) = 24;
    IF names IS NULL THEN
      RETURN NULL;
    END IF;
    -- Every tally touched is locked here, in key order, even where its
    -- count stays.
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments, standard)
    SELECT c.tenant_id, c.database_id, left(c.segment_name, 2 * k), substr(c.segment_name, 2 * k + 1, 2), sum(c.n),
           sum(c.n * wal_segment_standard(c.segment_name, c.timeline, c.lsn_start, c.lsn_end))
    FROM (
      SELECT n.tenant_id, n.database_id, n.segment_name, n.timeline, n.lsn_start, n.lsn_end, 1 AS n FROM old_rows o JOIN new_rows n ON n.id = o.id
      WHERE (o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, o.xact_scanned,
             o.last_xact_at, o.archived_at) IS DISTINCT FROM (n.tenant_id, n.database_id, n.segment_name, n.timeline,
             n.lsn_start, n.lsn_end, n.xact_scanned, n.last_xact_at, n.archived_at)
      UNION ALL
      SELECT o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, -1
      FROM old_rows o JOIN new_rows n ON n.id = o.id
      WHERE (o.tenant_id, o.database_id, o.segment_name, o.timeline, o.lsn_start, o.lsn_end, o.xact_scanned,
             o.last_xact_at, o.archived_at) IS DISTINCT FROM (n.tenant_id, n.database_id, n.segment_name, n.timeline,
             n.lsn_start, n.lsn_end, n.xact_scanned, n.last_xact_at, n.archived_at)
    ) c CROSS JOIN generate_series(0, 10) AS k
    WHERE char_length(c.segment_name) = 24
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE
      SET segments = t.segments + EXCLUDED.segments, standard = t.standard + EXCLUDED.standard;
  END IF;
  IF names IS NULL THEN
    RETURN NULL;
  END IF;
  -- The latest moments again, from the segments under the deepest
  -- prefixes and from the children above them.
  FOR k IN REVERSE 10..0 LOOP
    UPDATE wal_segment_tallies t
    SET restorable_until = CASE WHEN k = 10 THEN (
          SELECT max(wal_segment_restorable_until(s.xact_scanned, s.last_xact_at, s.archived_at))
          FROM wal_segments s
          WHERE s.tenant_id = t.tenant_id AND s.database_id = t.database_id AND char_length(s.segment_name) = 24
            AND s.segment_name >= t.parent || t.digits AND s.segment_name <= t.parent || t.digits || 'FF')
        ELSE (
          SELECT max(c.restorable_until) FROM wal_segment_tallies c
          WHERE c.tenant_id = t.tenant_id AND c.database_id = t.database_id AND c.parent = t.parent || t.digits)
        END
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

CREATE OR REPLACE FUNCTION wal_segment_tallies_clear() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE wal_segment_tallies;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS wal_segments_tallies_insert ON wal_segments;
DROP TRIGGER IF EXISTS wal_segments_tallies_update ON wal_segments;
DROP TRIGGER IF EXISTS wal_segments_tallies_delete ON wal_segments;
DROP TRIGGER IF EXISTS wal_segments_tallies_truncate ON wal_segments;
CREATE TRIGGER wal_segments_tallies_insert AFTER INSERT ON wal_segments
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wal_segment_tallies_apply();
CREATE TRIGGER wal_segments_tallies_update AFTER UPDATE ON wal_segments
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wal_segment_tallies_apply();
CREATE TRIGGER wal_segments_tallies_delete AFTER DELETE ON wal_segments
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION wal_segment_tallies_apply();
CREATE TRIGGER wal_segments_tallies_truncate AFTER TRUNCATE ON wal_segments
  FOR EACH STATEMENT EXECUTE FUNCTION wal_segment_tallies_clear();

-- The segments already indexed, tallied once. Creating the triggers locked
-- out writers of wal_segments until this migration commits.
DELETE FROM wal_segment_tallies;
INSERT INTO wal_segment_tallies (tenant_id, database_id, parent, digits, segments, standard, restorable_until)
SELECT s.tenant_id, s.database_id, left(s.segment_name, 2 * k), substr(s.segment_name, 2 * k + 1, 2), count(*),
       sum(wal_segment_standard(s.segment_name, s.timeline, s.lsn_start, s.lsn_end)),
       max(wal_segment_restorable_until(s.xact_scanned, s.last_xact_at, s.archived_at))
FROM wal_segments s CROSS JOIN generate_series(0, 10) AS k
WHERE char_length(s.segment_name) = 24
GROUP BY 1, 2, 3, 4;
