-- The count of the WAL segments a restore to a target leaves behind (those
-- named after the segment that holds it), from a few rows however long the
-- archive grows.
--
-- Segment names are 24 hex digits, so they order as a tree of two-digit
-- steps. wal_segment_tallies holds, per database and for every prefix of a
-- name (`parent`, 0 to 20 characters) and the two digits after it
-- (`digits`), how many WAL segments of the database begin with
-- parent || digits. The segments named after X are then those under a
-- greater sibling of one of X's eleven prefixes, counted from at most 255
-- rows per prefix, and the few that share X's first 22 digits, counted
-- from the names' index. Only 24-character names are tallied: the history
-- files the archive also indexes are no segments.
--
-- Statement triggers on wal_segments add what a statement's new rows bring
-- and take away what its old rows brought, in key order, so that two
-- statements never wait on each other's rows the other way round; a tally
-- that falls to zero leaves no row. No foreign key: the cascades that
-- delete a database's segments reach the tallies through the triggers.
CREATE TABLE IF NOT EXISTS wal_segment_tallies (
  tenant_id UUID NOT NULL,
  database_id UUID NOT NULL,
  parent TEXT NOT NULL,
  digits TEXT NOT NULL,
  segments BIGINT NOT NULL,
  PRIMARY KEY (tenant_id, database_id, parent, digits)
);

-- A prefix whose last segment went leaves no tally behind; only the old
-- rows' own prefixes are looked up, by key.
CREATE OR REPLACE FUNCTION wal_segment_tallies_apply() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments)
    SELECT c.tenant_id, c.database_id, left(c.segment_name, 2 * k), substr(c.segment_name, 2 * k + 1, 2), sum(c.n)
    FROM (
      SELECT tenant_id, database_id, segment_name, 1 AS n FROM new_rows
    ) c CROSS JOIN generate_series(0, 10) AS k
    WHERE char_length(c.segment_name) = 24
    GROUP BY 1, 2, 3, 4 HAVING sum(c.n) <> 0 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE SET segments = t.segments + EXCLUDED.segments;
    RETURN NULL;
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments)
    SELECT c.tenant_id, c.database_id, left(c.segment_name, 2 * k), substr(c.segment_name, 2 * k + 1, 2), sum(c.n)
    FROM (
      SELECT tenant_id, database_id, segment_name, -1 AS n FROM old_rows
    ) c CROSS JOIN generate_series(0, 10) AS k
    WHERE char_length(c.segment_name) = 24
    GROUP BY 1, 2, 3, 4 HAVING sum(c.n) <> 0 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE SET segments = t.segments + EXCLUDED.segments;
  ELSE
    INSERT INTO wal_segment_tallies AS t (tenant_id, database_id, parent, digits, segments)
    SELECT c.tenant_id, c.database_id, left(c.segment_name, 2 * k), substr(c.segment_name, 2 * k + 1, 2), sum(c.n)
    FROM (
      SELECT tenant_id, database_id, segment_name, 1 AS n FROM new_rows
      UNION ALL SELECT tenant_id, database_id, segment_name, -1 FROM old_rows
    ) c CROSS JOIN generate_series(0, 10) AS k
    WHERE char_length(c.segment_name) = 24
    GROUP BY 1, 2, 3, 4 HAVING sum(c.n) <> 0 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, parent, digits) DO UPDATE SET segments = t.segments + EXCLUDED.segments;
  END IF;
  DELETE FROM wal_segment_tallies t
  USING (SELECT DISTINCT o.tenant_id, o.database_id, left(o.segment_name, 2 * k) AS parent,
           substr(o.segment_name, 2 * k + 1, 2) AS digits
         FROM old_rows o CROSS JOIN generate_series(0, 10) AS k WHERE char_length(o.segment_name) = 24) g
  WHERE t.tenant_id = g.tenant_id AND t.database_id = g.database_id AND t.parent = g.parent
    AND t.digits = g.digits AND t.segments = 0;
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
INSERT INTO wal_segment_tallies (tenant_id, database_id, parent, digits, segments)
SELECT s.tenant_id, s.database_id, left(s.segment_name, 2 * k), substr(s.segment_name, 2 * k + 1, 2), count(*)
FROM wal_segments s CROSS JOIN generate_series(0, 10) AS k
WHERE char_length(s.segment_name) = 24
GROUP BY 1, 2, 3, 4;
