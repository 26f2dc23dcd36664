-- A database holding the usual object kinds in the smallest form that
-- shows each way a dump can lose them. A native dump of it must replay
-- into an empty database with the same schema, the same rows and
-- sequences that hand out the same next values.
CREATE EXTENSION IF NOT EXISTS postgres_fdw;
CREATE EXTENSION IF NOT EXISTS pg_stat_statements;

CREATE SCHEMA shop;
CREATE SCHEMA ledger;

CREATE TYPE shop.mood AS ENUM ('calm', 'it''s fine');
CREATE TYPE shop.nothing AS ENUM ();
CREATE TYPE shop.price_range AS RANGE (subtype = numeric);
CREATE TYPE ledger.money_pair AS (amount numeric(12, 2), currency char(3));
CREATE TYPE ledger.hollow AS ();
CREATE DOMAIN ledger.positive AS numeric(12, 2) CONSTRAINT positive_check CHECK (VALUE > 0);
CREATE DOMAIN shop.pair_dom AS ledger.money_pair;

-- Two overloads, and one that a column default calls.
CREATE FUNCTION shop.label(int) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT ''#'' || $1';
CREATE FUNCTION shop.label(text) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT ''@'' || $1';
CREATE FUNCTION shop.next_code() RETURNS text LANGUAGE sql AS $$ SELECT 'code' $$;
CREATE FUNCTION ledger.secret_total() RETURNS numeric LANGUAGE sql AS 'SELECT 42';
REVOKE EXECUTE ON FUNCTION ledger.secret_total() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION shop.label(int) TO PUBLIC;

CREATE TABLE shop.customers (
  id serial PRIMARY KEY,
  email text NOT NULL,
  mood shop.mood DEFAULT 'calm',
  code text DEFAULT shop.next_code());
CREATE UNIQUE INDEX customers_email ON shop.customers (email);
CREATE TABLE shop.orders (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  customer int REFERENCES shop.customers (id),
  customer_email text REFERENCES shop.customers (email),
  total ledger.positive,
  prices shop.price_range,
  pair shop.pair_dom);
CREATE SEQUENCE ledger.receipt_no START WITH 1000 INCREMENT BY 7;
GRANT USAGE ON SEQUENCE ledger.receipt_no TO PUBLIC;

CREATE TABLE ledger.entries (id int NOT NULL, booked date NOT NULL, region text NOT NULL, amount numeric)
  PARTITION BY RANGE (booked);
CREATE TABLE ledger.entries_2024 PARTITION OF ledger.entries
  FOR VALUES FROM ('2024-01-01') TO ('2025-01-01') PARTITION BY LIST (region);
CREATE TABLE ledger.entries_2024_eu PARTITION OF ledger.entries_2024 FOR VALUES IN ('eu');
CREATE TABLE ledger.entries_2024_us PARTITION OF ledger.entries_2024 FOR VALUES IN ('us');

CREATE TABLE ledger.audited (at timestamptz DEFAULT '2024-01-01 00:00:00+00');
CREATE TABLE ledger.tagged (tag text);
CREATE TABLE ledger.audited_tagged (note text) INHERITS (ledger.audited, ledger.tagged);

CREATE TABLE ledger.private_notes (owner text, body text);
ALTER TABLE ledger.private_notes ENABLE ROW LEVEL SECURITY;
ALTER TABLE ledger.private_notes FORCE ROW LEVEL SECURITY;
CREATE POLICY own_notes ON ledger.private_notes USING (owner = CURRENT_USER);
CREATE POLICY add_notes ON ledger.private_notes AS RESTRICTIVE FOR INSERT TO PUBLIC WITH CHECK (body <> '');

CREATE TABLE shop."quote""d" ("line
feed" int, "it's" text);

GRANT SELECT ON shop.orders TO PUBLIC;
GRANT SELECT (email), UPDATE (mood) ON shop.customers TO PUBLIC;

CREATE VIEW shop.order_totals AS SELECT customer, sum(total) AS total FROM shop.orders GROUP BY customer;
CREATE VIEW shop.big_customers AS SELECT customer FROM shop.order_totals WHERE total > 100;
CREATE VIEW shop.my_notes WITH (security_invoker = true) AS SELECT body FROM ledger.private_notes;
GRANT SELECT ON shop.big_customers TO PUBLIC;
CREATE MATERIALIZED VIEW ledger.entry_sums AS SELECT region, sum(amount) AS amount FROM ledger.entries GROUP BY region;
CREATE UNIQUE INDEX entry_sums_region ON ledger.entry_sums (region);

CREATE SERVER archive FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host 'archive.invalid', dbname 'old');
CREATE FOREIGN TABLE ledger.old_entries (id int OPTIONS (column_name 'entry_id'), amount numeric)
  SERVER archive OPTIONS (schema_name 'public', table_name 'entries');

INSERT INTO shop.customers (email, mood) SELECT 'c' || g || '@example.com', 'it''s fine' FROM generate_series(1, 30) g;
INSERT INTO shop.orders (customer, customer_email, total, prices, pair)
  SELECT 1 + g % 30, 'c' || (1 + g % 30) || '@example.com', g * 3.5, shop.price_range(g, g + 10), ROW(g, 'EUR')::ledger.money_pair
  FROM generate_series(1, 60) g;
SELECT nextval('ledger.receipt_no') FROM generate_series(1, 3);
INSERT INTO ledger.entries SELECT g, date '2024-01-01' + g, CASE WHEN g % 2 = 0 THEN 'eu' ELSE 'us' END, g
  FROM generate_series(1, 100) g;
INSERT INTO ledger.audited_tagged (tag, note) VALUES ('t', 'n');
INSERT INTO ledger.private_notes VALUES ('someone', 'hidden');
INSERT INTO shop."quote""d" VALUES (1, 'one');
REFRESH MATERIALIZED VIEW ledger.entry_sums;
