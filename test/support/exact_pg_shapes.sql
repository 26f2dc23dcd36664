-- Shapes of PostgreSQL database that a dump and its replay can get wrong
-- beyond the object kinds of native_pg_fixture.sql: a materialized view
-- over another whose name sorts later, triggers in each firing state, a
-- replica identity and a clustered index, parents that hold rows of their
-- own besides their children's, and views over views.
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
