// A PostgreSQL database whose tables hold rows through other tables: a
// partitioned table with one partition partitioned again, an inheritance
// parent with rows of its own and a child, and a plain table. Every table
// counts its own rows, as its COPY in a dump holds them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::verify::testing {

inline constexpr const char* kTableFamilies =
    "CREATE TABLE events (id int, at date) PARTITION BY RANGE (at);"
    "CREATE TABLE events_2025 PARTITION OF events FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');"
    "CREATE TABLE events_2026 PARTITION OF events FOR VALUES FROM ('2026-01-01') TO ('2027-01-01') "
    "  PARTITION BY RANGE (id);"
    "CREATE TABLE events_2026_all PARTITION OF events_2026 FOR VALUES FROM (MINVALUE) TO (MAXVALUE);"
    "INSERT INTO events SELECT g, date '2025-06-01' + (g % 2) * 365 FROM generate_series(1, 10) g;"
    "CREATE TABLE vehicles (id int);"
    "CREATE TABLE cars (doors int) INHERITS (vehicles);"
    "INSERT INTO vehicles VALUES (1), (2);"
    "INSERT INTO cars VALUES (3, 4), (4, 2), (5, 5);"
    "CREATE TABLE notes (n text); INSERT INTO notes VALUES ('a'), ('b'), ('c'), ('d');";

inline std::map<std::string, int64_t> tableFamiliesOwnRows() {
  const auto key = [](const char* table) { return wire::postgresTableKey("public", table); };
  return {{key("events"), 0},   {key("events_2025"), 5}, {key("events_2026"), 0}, {key("events_2026_all"), 5},
          {key("vehicles"), 2}, {key("cars"), 3},        {key("notes"), 4}};
}
inline constexpr int64_t kTableFamiliesRows = 19;

}  // namespace pellomar::agent::verify::testing
