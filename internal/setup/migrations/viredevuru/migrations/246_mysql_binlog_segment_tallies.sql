-- What a restore request looks up in a database's binlog archive, from a
-- few rows however long the archive grows: how many files lie after a
-- file, the lowest file whose last event is at or after a moment, and how
-- far the unbroken run of files from a base backup's file reaches and the
-- newest event in it.
--
-- mysql_binlog_segment_tallies holds, per database, for `level` 1 to 7
-- and every `bucket` of file_seq >> (8 * level) that holds a file, the
-- number of files in it and their newest last event (`last_event_at`);
-- level 8 (bucket 0) is the whole database and also counts the distinct
-- file_seq values (`seqs`, 0 on the other levels). Then:
--   - the files after seq S are those of the greater siblings of S's
--     buckets, at most 255 rows per level, and those of S's own level-1
--     bucket, found by the file_seq index;
--   - the lowest file whose last event is at or after T is found by
--     descending from level 7 to the lowest bucket whose newest event is
--     at or after T, seven steps, then among at most 256 file_seq values;
--   - where no file_seq is shared by two files (files = seqs on level 8),
--     a bucket of 256^level files holds every file_seq of its range, so an
--     unbroken run is walked a bucket at a time.
--
-- Statement triggers on mysql_binlog_segments add what a statement's new
-- rows bring and take away what its old rows brought, locking the tallies
-- they touch in key order first, so that two statements never wait on
-- each other the other way round, and a statement that shares a file_seq
-- with another one counts distinct values only after the other ended.
-- Where rows went or their event times changed, the newest events of
-- their buckets are taken again from below, deepest first. A tally that
-- falls to zero leaves no row. No foreign key: the cascades that delete a
-- database's files reach the tallies through the triggers.
CREATE TABLE IF NOT EXISTS mysql_binlog_segment_tallies (
  tenant_id UUID NOT NULL,
  database_id UUID NOT NULL,
  level SMALLINT NOT NULL,
  bucket BIGINT NOT NULL,
  files BIGINT NOT NULL,
  seqs BIGINT NOT NULL DEFAULT 0,
  last_event_at TIMESTAMPTZ,
  PRIMARY KEY (tenant_id, database_id, level, bucket)
);

CREATE OR REPLACE FUNCTION mysql_binlog_bucket(file_seq BIGINT, level INT) RETURNS BIGINT
LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN level >= 8 THEN 0 ELSE file_seq >> (8 * level) END $$;

-- The files of a database with file_seq from lo to hi, in file_seq order.
-- Inlined where it is used. The order is what makes the file_seq index
-- the one read: the tally trigger plans without sorts (see below), and
-- only that index gives the order without one.
CREATE OR REPLACE FUNCTION mysql_binlog_files_between(tenant UUID, database UUID, lo BIGINT, hi BIGINT)
RETURNS TABLE (id UUID, file_seq BIGINT, last_event_at TIMESTAMPTZ)
LANGUAGE sql STABLE AS $$
  SELECT s.id, s.file_seq, s.last_event_at FROM mysql_binlog_segments s
  WHERE s.tenant_id = tenant AND s.database_id = database AND s.file_seq >= lo AND s.file_seq <= hi
  ORDER BY s.file_seq
$$;

-- Each file a statement writes is looked up in the files, by value or by
-- its level-1 bucket. Where the planner takes the archive for a few rows
-- (no statistics yet, or counted by a vacuum while a large insert was
-- still open), the index on (tenant, database, archived_at) looks as
-- cheap as the file_seq one, and a lookup through it reads every file of
-- the database: a prune or bulk write of many files then takes time
-- square in their number. The lookups therefore ask for file_seq order
-- and the function plans with sorts disabled, which leaves the file_seq
-- index as the only way. The statements that join the transition tables
-- or look files up run through EXECUTE, planned for the statement at hand
-- rather than kept from the session's first (one-row) call. A disabled
-- sort that a statement still needs weighs as a huge cost, which would
-- have every statement compiled by JIT first: JIT is off here.
CREATE OR REPLACE FUNCTION mysql_binlog_segment_tallies_apply() RETURNS trigger
LANGUAGE plpgsql SET enable_sort = off SET jit = off AS $$
DECLARE
  touched_t UUID[];
  touched_d UUID[];
  touched_s BIGINT[];
  moves_id UUID[];
  moves_moved BOOLEAN[];
  moves_n INT[];
BEGIN
  IF TG_OP = 'INSERT' THEN
    -- Grouped by level-1 bucket first: the levels above are shifts of it.
    INSERT INTO mysql_binlog_segment_tallies AS t (tenant_id, database_id, level, bucket, files, last_event_at)
    SELECT c.tenant_id, c.database_id, k, mysql_binlog_bucket(c.b << 8, k), sum(c.n), max(c.last_event_at)
    FROM (SELECT tenant_id, database_id, file_seq >> 8 AS b, count(*) AS n, max(last_event_at) AS last_event_at
          FROM new_rows GROUP BY 1, 2, 3) c CROSS JOIN generate_series(1, 8) AS k
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, level, bucket) DO UPDATE
      SET files = t.files + EXCLUDED.files, last_event_at = GREATEST(t.last_event_at, EXCLUDED.last_event_at);
    -- A value is new where every file of it came with this statement; the
    -- tallies locked above hold back a writer of the same value, and this
    -- statement sees what it committed.
    EXECUTE $q$
      UPDATE mysql_binlog_segment_tallies t SET seqs = t.seqs + g.n
      FROM (SELECT v.tenant_id, v.database_id, count(*) AS n
            FROM (SELECT tenant_id, database_id, file_seq, count(*) AS c FROM new_rows GROUP BY 1, 2, 3) v
            WHERE (SELECT count(*) FROM mysql_binlog_files_between(v.tenant_id, v.database_id, v.file_seq, v.file_seq)) = v.c
            GROUP BY 1, 2) g
      WHERE t.tenant_id = g.tenant_id AND t.database_id = g.database_id AND t.level = 8 AND t.bucket = 0$q$;
    RETURN NULL;
  END IF;
  IF TG_OP = 'DELETE' THEN
    SELECT array_agg(tenant_id), array_agg(database_id), array_agg(file_seq)
    INTO touched_t, touched_d, touched_s FROM old_rows;
    IF touched_s IS NULL THEN
      RETURN NULL;
    END IF;
    INSERT INTO mysql_binlog_segment_tallies AS t (tenant_id, database_id, level, bucket, files)
    SELECT c.tenant_id, c.database_id, k, mysql_binlog_bucket(c.b << 8, k), -sum(c.n)
    FROM (SELECT tenant_id, database_id, file_seq >> 8 AS b, count(*) AS n FROM old_rows GROUP BY 1, 2, 3) c
      CROSS JOIN generate_series(1, 8) AS k
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, level, bucket) DO UPDATE SET files = t.files + EXCLUDED.files;
    EXECUTE $q$
      UPDATE mysql_binlog_segment_tallies t SET seqs = t.seqs - g.n
      FROM (SELECT v.tenant_id, v.database_id, count(*) AS n
            FROM (SELECT DISTINCT tenant_id, database_id, file_seq FROM old_rows) v
            WHERE (SELECT count(*) FROM mysql_binlog_files_between(v.tenant_id, v.database_id, v.file_seq, v.file_seq)) = 0
            GROUP BY 1, 2) g
      WHERE t.tenant_id = g.tenant_id AND t.database_id = g.database_id AND t.level = 8 AND t.bucket = 0$q$;
  ELSE
    -- Only the rows whose place or last event changed: the upload's own
    -- follow-up writes (the sealer of a file) change neither. Each such
    -- row leaves its old place (-1) and comes to its new one (+1); `moved`
    -- where the place itself changed.
    EXECUTE $q$
      SELECT array_agg(c.id), array_agg(c.tenant_id), array_agg(c.database_id), array_agg(c.file_seq),
             array_agg(c.moved), array_agg(c.n)
      FROM (
        SELECT n.id, n.tenant_id, n.database_id, n.file_seq,
               (o.tenant_id, o.database_id, o.file_seq) IS DISTINCT FROM (n.tenant_id, n.database_id, n.file_seq) AS moved,
               1 AS n
        FROM old_rows o JOIN new_rows n ON n.id = o.id
        WHERE (o.tenant_id, o.database_id, o.file_seq, o.last_event_at)
              IS DISTINCT FROM (n.tenant_id, n.database_id, n.file_seq, n.last_event_at)
        UNION ALL
        SELECT o.id, o.tenant_id, o.database_id, o.file_seq,
               (o.tenant_id, o.database_id, o.file_seq) IS DISTINCT FROM (n.tenant_id, n.database_id, n.file_seq), -1
        FROM old_rows o JOIN new_rows n ON n.id = o.id
        WHERE (o.tenant_id, o.database_id, o.file_seq, o.last_event_at)
              IS DISTINCT FROM (n.tenant_id, n.database_id, n.file_seq, n.last_event_at)
      ) c$q$
    INTO moves_id, touched_t, touched_d, touched_s, moves_moved, moves_n;
    IF touched_s IS NULL THEN
      RETURN NULL;
    END IF;
    -- Every tally touched is locked here, in key order, even where its
    -- count stays.
    INSERT INTO mysql_binlog_segment_tallies AS t (tenant_id, database_id, level, bucket, files)
    SELECT c.t, c.d, k, mysql_binlog_bucket(c.s, k), sum(c.n)
    FROM unnest(touched_t, touched_d, touched_s, moves_n) AS c(t, d, s, n) CROSS JOIN generate_series(1, 8) AS k
    GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (tenant_id, database_id, level, bucket) DO UPDATE SET files = t.files + EXCLUDED.files;
    -- A value a moved file left or reached: there before where a moved
    -- file's old row or a file not moved here has it, there now where any
    -- file has it.
    EXECUTE $q$
      UPDATE mysql_binlog_segment_tallies t SET seqs = t.seqs + g.n
      FROM (SELECT v.t, v.d,
                   sum(CASE WHEN (SELECT count(*) FROM mysql_binlog_files_between(v.t, v.d, v.s, v.s)) > 0
                            THEN 1 ELSE 0 END
                       - CASE WHEN EXISTS (SELECT 1 FROM unnest($1::uuid[], $2::uuid[], $3::bigint[], $4::boolean[],
                                                               $5::int[]) AS m(t, d, s, moved, n)
                                           WHERE m.moved AND m.n = -1 AND m.t = v.t AND m.d = v.d AND m.s = v.s)
                                OR (SELECT count(*) FROM mysql_binlog_files_between(v.t, v.d, v.s, v.s) s
                                    WHERE s.id <> ALL (SELECT m.id FROM unnest($6::uuid[], $4::boolean[], $5::int[])
                                                         AS m(id, moved, n) WHERE m.moved AND m.n = 1)) > 0
                              THEN 1 ELSE 0 END) AS n
            FROM (SELECT DISTINCT m.t, m.d, m.s FROM unnest($1::uuid[], $2::uuid[], $3::bigint[], $4::boolean[])
                    AS m(t, d, s, moved) WHERE m.moved) v
            GROUP BY 1, 2) g
      WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.level = 8 AND t.bucket = 0 AND g.n <> 0$q$
    USING touched_t, touched_d, touched_s, moves_moved, moves_n, moves_id;
  END IF;
  -- The newest events again, from the files under the level-1 buckets and
  -- from the children above them.
  EXECUTE $q$
    UPDATE mysql_binlog_segment_tallies t
    SET last_event_at = (
      SELECT max(s.last_event_at)
      FROM mysql_binlog_files_between(t.tenant_id, t.database_id, t.bucket << 8, (t.bucket << 8) | 255) s)
    FROM (SELECT DISTINCT a.t, a.d, a.s >> 8 AS b FROM unnest($1::uuid[], $2::uuid[], $3::bigint[]) AS a(t, d, s)) g
    WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.level = 1 AND t.bucket = g.b$q$
  USING touched_t, touched_d, touched_s;
  FOR k IN 2..8 LOOP
    UPDATE mysql_binlog_segment_tallies t
    SET last_event_at = CASE WHEN k = 8 THEN (
          SELECT max(c.last_event_at) FROM mysql_binlog_segment_tallies c
          WHERE c.tenant_id = t.tenant_id AND c.database_id = t.database_id AND c.level = 7)
        ELSE (
          SELECT max(c.last_event_at) FROM mysql_binlog_segment_tallies c
          WHERE c.tenant_id = t.tenant_id AND c.database_id = t.database_id AND c.level = k - 1
            AND c.bucket >= (t.bucket << 8) AND c.bucket <= ((t.bucket << 8) | 255))
        END
    FROM (SELECT DISTINCT a.t, a.d, mysql_binlog_bucket(a.s, k) AS b
          FROM unnest(touched_t, touched_d, touched_s) AS a(t, d, s)) g
    WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.level = k AND t.bucket = g.b;
  END LOOP;
  -- A bucket whose last file went leaves no tally behind.
  DELETE FROM mysql_binlog_segment_tallies t
  USING (SELECT DISTINCT a.t, a.d, k, mysql_binlog_bucket(a.s, k) AS b
         FROM unnest(touched_t, touched_d, touched_s) AS a(t, d, s) CROSS JOIN generate_series(1, 8) AS k) g
  WHERE t.tenant_id = g.t AND t.database_id = g.d AND t.level = g.k AND t.bucket = g.b AND t.files = 0;
  RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION mysql_binlog_segment_tallies_clear() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE mysql_binlog_segment_tallies;
  RETURN NULL;
END
$$;

DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_insert ON mysql_binlog_segments;
DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_update ON mysql_binlog_segments;
DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_delete ON mysql_binlog_segments;
DROP TRIGGER IF EXISTS mysql_binlog_segments_tallies_truncate ON mysql_binlog_segments;
CREATE TRIGGER mysql_binlog_segments_tallies_insert AFTER INSERT ON mysql_binlog_segments
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION mysql_binlog_segment_tallies_apply();
CREATE TRIGGER mysql_binlog_segments_tallies_update AFTER UPDATE ON mysql_binlog_segments
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows FOR EACH STATEMENT
  EXECUTE FUNCTION mysql_binlog_segment_tallies_apply();
CREATE TRIGGER mysql_binlog_segments_tallies_delete AFTER DELETE ON mysql_binlog_segments
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION mysql_binlog_segment_tallies_apply();
CREATE TRIGGER mysql_binlog_segments_tallies_truncate AFTER TRUNCATE ON mysql_binlog_segments
  FOR EACH STATEMENT EXECUTE FUNCTION mysql_binlog_segment_tallies_clear();

-- The files already indexed, tallied once. Creating the triggers locked
-- out writers of mysql_binlog_segments until this migration commits.
DELETE FROM mysql_binlog_segment_tallies;
INSERT INTO mysql_binlog_segment_tallies (tenant_id, database_id, level, bucket, files, last_event_at)
SELECT s.tenant_id, s.database_id, k, mysql_binlog_bucket(s.file_seq, k), count(*), max(s.last_event_at)
FROM mysql_binlog_segments s CROSS JOIN generate_series(1, 8) AS k
GROUP BY 1, 2, 3, 4;
UPDATE mysql_binlog_segment_tallies t SET seqs = g.n
FROM (SELECT tenant_id, database_id, count(DISTINCT file_seq) AS n FROM mysql_binlog_segments GROUP BY 1, 2) g
WHERE t.tenant_id = g.tenant_id AND t.database_id = g.database_id AND t.level = 8 AND t.bucket = 0;
