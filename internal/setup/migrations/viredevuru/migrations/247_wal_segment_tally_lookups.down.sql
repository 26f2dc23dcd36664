-- The tally trigger as it was, then the lookups it no longer uses.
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

DROP FUNCTION IF EXISTS wal_segment_tallies_under(UUID, UUID, TEXT);
DROP FUNCTION IF EXISTS wal_segments_named_between(UUID, UUID, TEXT, TEXT);
