-- Shapes of PostgreSQL database that a dump and its replay can get wrong
-- beyond the object kinds of native_pg_fixture.sql: a materialized view
-- over another whose name sorts later, triggers in each firing state, a
-- replica identity and a clustered index, parents that hold rows of their
-- own besides their children's, views over views, and the table features
-- at the end.
CREATE SCHEMA shapes;

CREATE TABLE shapes.z_base (id int PRIMARY KEY, v int NOT NULL);
INSERT INTO shapes.z_base SELECT g, g % 7 FROM generate_series(1, 2000) g;
CREATE MATERIALIZED VIEW shapes.z_mat AS SELECT v, count(*) AS n FROM shapes.z_base GROUP BY v;
CREATE MATERIALIZED VIEW shapes.a_top AS SELECT sum(n) AS total FROM shapes.z_mat;
CREATE UNIQUE INDEX a_top_total ON shapes.a_top (total);

CREATE TABLE shapes.noted (id int PRIMARY KEY, note text);
CREATE TABLE shapes.noted_log (id int, what text);
CREATE FUNCTION shapes.log_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO shapes.noted_log VALUES (coalesce(NEW.id, OLD.id), TG_NAME);
  RETURN NULL;
END $$;
CREATE TRIGGER t_disabled AFTER INSERT ON shapes.noted FOR EACH ROW EXECUTE FUNCTION shapes.log_change();
CREATE TRIGGER t_replica AFTER UPDATE ON shapes.noted FOR EACH ROW EXECUTE FUNCTION shapes.log_change();
CREATE TRIGGER t_always AFTER DELETE ON shapes.noted FOR EACH ROW EXECUTE FUNCTION shapes.log_change();
ALTER TABLE shapes.noted DISABLE TRIGGER t_disabled;
ALTER TABLE shapes.noted ENABLE REPLICA TRIGGER t_replica;
ALTER TABLE shapes.noted ENABLE ALWAYS TRIGGER t_always;
ALTER TABLE shapes.noted REPLICA IDENTITY FULL;
CREATE INDEX noted_note ON shapes.noted (note);
ALTER TABLE shapes.noted CLUSTER ON noted_note;
INSERT INTO shapes.noted SELECT g, 'note ' || g FROM generate_series(1, 500) g;
DELETE FROM shapes.noted WHERE id > 490;

CREATE TABLE shapes.parent (id int NOT NULL, kind text);
CREATE TABLE shapes.child (extra int) INHERITS (shapes.parent);
INSERT INTO shapes.parent SELECT g, 'parent' FROM generate_series(1, 300) g;
INSERT INTO shapes.child SELECT g, 'child', g * 2 FROM generate_series(1, 1000) g;

CREATE TABLE shapes.measure (at date NOT NULL, sensor int NOT NULL, reading numeric) PARTITION BY RANGE (at);
CREATE TABLE shapes.measure_2025 PARTITION OF shapes.measure FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
CREATE TABLE shapes.measure_rest PARTITION OF shapes.measure DEFAULT;
INSERT INTO shapes.measure SELECT date '2025-06-01' + (g % 400), g % 13, g / 3.0 FROM generate_series(1, 4000) g;

CREATE VIEW shapes.z_readings AS SELECT sensor, reading FROM shapes.measure WHERE reading > 10;
CREATE VIEW shapes.a_sensors AS SELECT sensor, max(reading) AS top FROM shapes.z_readings GROUP BY sensor;
CREATE VIEW shapes.a_checked AS SELECT id, note FROM shapes.noted WHERE id < 100 WITH CHECK OPTION;


-- Table features the dumps write in their own clauses: identity and stored
-- generated columns, an exclusion constraint, a unique key treating NULLs
-- as equal, a deferred foreign key with its rows, a covering index, a
-- sequence owned by a column, a procedure, a partition attached after its
-- rows, a child of two parents, and a table with a dropped column.
CREATE TABLE shapes.booking (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, room int NOT NULL,
  during tsrange NOT NULL, total numeric GENERATED ALWAYS AS (room * 2) STORED, EXCLUDE USING gist (during WITH &&));
INSERT INTO shapes.booking (room, during)
  SELECT g % 10, tsrange(timestamp '2025-01-01' + g * interval '1 day', timestamp '2025-01-01' + (g + 1) * interval '1 day')
  FROM generate_series(1, 50) g;
CREATE TABLE shapes.owner_t (id int PRIMARY KEY, code text, UNIQUE NULLS NOT DISTINCT (code));
CREATE TABLE shapes.pet (id int PRIMARY KEY, owner int REFERENCES shapes.owner_t DEFERRABLE INITIALLY DEFERRED);
CREATE INDEX pet_cover ON shapes.pet (owner) INCLUDE (id);
CREATE SEQUENCE shapes.owned_seq OWNED BY shapes.pet.id;
INSERT INTO shapes.owner_t VALUES (1, 'a'), (2, NULL);
INSERT INTO shapes.pet VALUES (1, 1), (2, 2);
SELECT nextval('shapes.owned_seq');
CREATE PROCEDURE shapes.bump(n int) LANGUAGE sql AS $$ UPDATE shapes.pet SET owner = owner WHERE id = n $$;
CREATE TABLE shapes.att (k int NOT NULL, v text) PARTITION BY LIST (k);
CREATE TABLE shapes.att_1 (k int NOT NULL, v text);
INSERT INTO shapes.att_1 VALUES (1, 'one');
ALTER TABLE shapes.att ATTACH PARTITION shapes.att_1 FOR VALUES IN (1);
CREATE TABLE shapes.multi_a (a int);
CREATE TABLE shapes.multi_b (b int);
CREATE TABLE shapes.multi_c (c int) INHERITS (shapes.multi_a, shapes.multi_b);
INSERT INTO shapes.multi_c VALUES (1, 2, 3);
INSERT INTO shapes.multi_a VALUES (9);
CREATE TABLE shapes.dropped (a int, b int, c int);
ALTER TABLE shapes.dropped DROP COLUMN b;
INSERT INTO shapes.dropped VALUES (1, 3);

-- Columns of enum arrays, domains, composite and JSON types and a collation
-- of their own; hash partitions with a range-partitioned one, a foreign key
-- to the partitioned table; checks NOT VALID and NO INHERIT; identity and
-- sequence options, one sequence not yet called; a function's attributes
-- and privileges; view options; statement, WHEN, INSTEAD OF and constraint
-- triggers; permissive and restrictive policies; column and type
-- privileges; an array key; and text and bytes with the COPY escapes.
CREATE TABLE shapes.owner2 (id int PRIMARY KEY);
INSERT INTO shapes.owner2 VALUES (1);
CREATE TABLE shapes.pet2 (id int PRIMARY KEY, owner int);
INSERT INTO shapes.pet2 VALUES (1, 1);
CREATE TYPE shapes.mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN shapes.pos AS int CHECK (VALUE > 0);
CREATE TYPE shapes.pt AS (x int, y int);
CREATE TABLE shapes.typedcols (id int PRIMARY KEY, moods shapes.mood[], p shapes.pos, xy shapes.pt,
  c text COLLATE "C", j jsonb, a int[] DEFAULT '{1,2}');
INSERT INTO shapes.typedcols VALUES (1, '{sad,happy}', 3, ROW(1,2), 'b', '{"k": [1, 2]}', '{3}'), (2, NULL, NULL, NULL, NULL, NULL, DEFAULT);
CREATE TABLE shapes.hp (id int NOT NULL, sub int NOT NULL, v text, PRIMARY KEY (id, sub)) PARTITION BY HASH (id);
CREATE TABLE shapes.hp_0 PARTITION OF shapes.hp FOR VALUES WITH (MODULUS 2, REMAINDER 0) PARTITION BY RANGE (sub);
CREATE TABLE shapes.hp_0_lo PARTITION OF shapes.hp_0 FOR VALUES FROM (MINVALUE) TO (10);
CREATE TABLE shapes.hp_0_hi PARTITION OF shapes.hp_0 FOR VALUES FROM (10) TO (MAXVALUE);
CREATE TABLE shapes.hp_1 PARTITION OF shapes.hp FOR VALUES WITH (MODULUS 2, REMAINDER 1);
INSERT INTO shapes.hp SELECT g, g % 20, 'v' || g FROM generate_series(1, 200) g;
CREATE TABLE shapes.hp_ref (id int, sub int, FOREIGN KEY (id, sub) REFERENCES shapes.hp);
INSERT INTO shapes.hp_ref VALUES (1, 1), (2, 2);
CREATE INDEX hp_v ON shapes.hp (v);
CREATE TABLE shapes.checks (a int, b int, CONSTRAINT a_pos CHECK (a > 0) NOT VALID, CONSTRAINT b_pos CHECK (b > 0) NO INHERIT);
INSERT INTO shapes.checks VALUES (1, 1);
ALTER TABLE shapes.checks ADD CONSTRAINT checks_fk FOREIGN KEY (a) REFERENCES shapes.owner2 NOT VALID;
CREATE TABLE shapes.idgen (id int GENERATED BY DEFAULT AS IDENTITY (START WITH 100 INCREMENT BY 10) PRIMARY KEY, v text);
INSERT INTO shapes.idgen (v) VALUES ('a'), ('b');
CREATE SEQUENCE shapes.odd_seq INCREMENT BY -3 MINVALUE -1000 MAXVALUE 10 START WITH 10 CYCLE CACHE 5;
SELECT setval('shapes.odd_seq', 7, false);
CREATE FUNCTION shapes.secure(i int) RETURNS int LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog STABLE LEAKPROOF PARALLEL SAFE COST 5 AS $$ SELECT i + 1 $$;
REVOKE EXECUTE ON FUNCTION shapes.secure(int) FROM PUBLIC;
CREATE VIEW shapes.barrier WITH (security_barrier = true) AS SELECT id FROM shapes.pet2;
CREATE VIEW shapes.invoker WITH (security_invoker = true) AS SELECT id FROM shapes.pet2;
CREATE FUNCTION shapes.count_rows() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;
CREATE TRIGGER tt AFTER INSERT ON shapes.pet2 REFERENCING NEW TABLE AS fresh FOR EACH STATEMENT EXECUTE FUNCTION shapes.count_rows();
CREATE TRIGGER tw BEFORE UPDATE ON shapes.pet2 FOR EACH ROW WHEN (OLD.owner IS DISTINCT FROM NEW.owner) EXECUTE FUNCTION shapes.log_change();
CREATE FUNCTION shapes.view_ins() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$;
CREATE TRIGGER vi INSTEAD OF INSERT ON shapes.barrier FOR EACH ROW EXECUTE FUNCTION shapes.view_ins();
CREATE CONSTRAINT TRIGGER ct AFTER INSERT ON shapes.owner2 DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION shapes.count_rows();
ALTER TABLE shapes.pet2 ENABLE ROW LEVEL SECURITY;
CREATE POLICY p_perm ON shapes.pet2 FOR SELECT USING (id > 0);
CREATE POLICY p_restr ON shapes.pet2 AS RESTRICTIVE FOR UPDATE USING (owner IS NOT NULL) WITH CHECK (owner > 0);
GRANT SELECT (id), UPDATE (owner) ON shapes.pet2 TO PUBLIC;
GRANT USAGE ON SCHEMA shapes TO PUBLIC;
GRANT USAGE ON TYPE shapes.mood TO PUBLIC;
REVOKE USAGE ON TYPE shapes.pt FROM PUBLIC;
CREATE TABLE shapes.arr_pk (k text[] PRIMARY KEY);
INSERT INTO shapes.arr_pk VALUES ('{a,b}'), ('{}');
CREATE TABLE shapes.nul (id int, t text, b bytea);
INSERT INTO shapes.nul VALUES (1, E'tab\there\nline \\ back', '\x00ff'), (2, '', ''), (3, NULL, NULL), (4, '\N', '\x5c4e');
