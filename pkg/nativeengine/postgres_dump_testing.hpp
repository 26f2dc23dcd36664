// The database a native PostgreSQL dump must carry over row for row: a
// partition tree of two levels, a table with two parents, identity, a
// generated column, a table without columns, NULLs, tabs and backslashes in
// values, and names with a double quote and with a line feed followed by a
// psql command (which must never run on replay).
#pragma once

#include <string>
#include <vector>

namespace pellomar::pkg::nativeengine::roundtrip {

// The quoted name of the table whose name would touch `pwned` if a dump let
// it out of its quotes.
inline std::string hostileTableName(const std::string& pwned) { return "\"x\n\\! touch " + pwned + "\""; }

inline std::string roundTripSeedSQL(const std::string& pwned) {
  const std::string evil = "public." + hostileTableName(pwned);
  return R"sql(
    CREATE TABLE plain (id int PRIMARY KEY, note text, amount numeric(10,2), at timestamptz, raw bytea);
    INSERT INTO plain SELECT g, CASE WHEN g % 5 = 0 THEN NULL ELSE 'n' || g || E'\t\\' || g END, g * 1.5,
      '2024-01-01 00:00:00+00'::timestamptz + g * interval '1 hour', decode(md5(g::text), 'hex')
      FROM generate_series(1, 3000) g;
    CREATE TABLE meas (city int, logdate date, v int) PARTITION BY RANGE (logdate);
    CREATE TABLE meas_2024 PARTITION OF meas FOR VALUES FROM ('2024-01-01') TO ('2025-01-01') PARTITION BY LIST (city);
    CREATE TABLE meas_2024_c1 PARTITION OF meas_2024 FOR VALUES IN (1);
    CREATE TABLE meas_2024_c2 PARTITION OF meas_2024 FOR VALUES IN (2);
    INSERT INTO meas SELECT 1 + g % 2, date '2024-01-01' + g % 300, g FROM generate_series(1, 500) g;
    CREATE TABLE p1 (a int);
    CREATE TABLE p2 (b text);
    CREATE TABLE child (c int) INHERITS (p1, p2);
    INSERT INTO p1 VALUES (1);
    INSERT INTO child VALUES (2, 'two', 3);
    CREATE TABLE ident (id int GENERATED ALWAYS AS IDENTITY, v text);
    INSERT INTO ident (v) SELECT 'v' || g FROM generate_series(1, 50) g;
    CREATE TABLE nocols ();
    INSERT INTO nocols DEFAULT VALUES;
    INSERT INTO nocols DEFAULT VALUES;
    CREATE TABLE gen (a int, b int GENERATED ALWAYS AS (a * 2) STORED);
    INSERT INTO gen (a) SELECT g FROM generate_series(1, 20) g;
    CREATE TABLE "a""b" ("c""d" int);
    INSERT INTO "a""b" VALUES (1), (2);
    CREATE TABLE empty_one (v int);
  )sql" + std::string("CREATE TABLE ") +
         evil + " (v int); INSERT INTO " + evil + " VALUES (7);";
}

// Every table of the seed, schema-qualified and quoted.
inline std::vector<std::string> roundTripTables(const std::string& pwned) {
  std::vector<std::string> out;
  for (const char* t : {"plain", "meas", "meas_2024", "meas_2024_c1", "meas_2024_c2", "p1", "p2", "child", "ident",
                        "nocols", "gen", "empty_one"}) {
    out.push_back(std::string("public.\"") + t + "\"");
  }
  out.push_back("public.\"a\"\"b\"");
  out.push_back("public." + hostileTableName(pwned));
  return out;
}

// One text per table that differs when its own rows (not its children's)
// differ in number or content.
inline std::string tableDigestSQL(const std::string& qualified) {
  return "SELECT count(*)::text || ' ' || md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM ONLY " +
         qualified + " t";
}

}  // namespace pellomar::pkg::nativeengine::roundtrip
