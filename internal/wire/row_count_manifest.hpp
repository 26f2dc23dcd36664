// The row-count manifest: how many rows each table of a database held when
// a backup was taken.
//
// backupRowCountManifest is the agent's in-memory form, read from a dump
// file right after the dump: a table count and a map from table key to
// rows. PostgreSQL keys are the schema, one NUL byte and the table (both
// as the server names them); MySQL and MariaDB keys are the bare table
// name, the schema being the database the dump is of.
//
// RowCountManifest is the form both programs speak: the agent sends it with
// a backup, the console stores it and hands it back with restore drills.
// Validate() and Canonical() are the one set of rules on both sides; the
// JSON form is {"version":1,"table_count":N,"tables":[{"schema":..,
// "table":..,"rows":..}]}, an empty manifest with an empty "tables" array.
//
// Plain values; everything here is safe to use from several threads as far
// as a value is not changed while another thread reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

struct backupRowCountManifest {
  int64_t TableCount = 0;  // the number of entries of RowCounts
  std::map<std::string, int64_t> RowCounts;

  bool operator==(const backupRowCountManifest&) const = default;
};
// The manifest of these counts, its table count theirs.
backupRowCountManifest rowCountManifestOf(std::map<std::string, int64_t> rowCounts);

// The PostgreSQL key of a table: schema, NUL, table.
std::string postgresTableKey(std::string_view schema, std::string_view table);
// A key for messages: "public.orders" for a PostgreSQL key, a MySQL key as
// it stands.
std::string formatTableKey(std::string_view key);
// The parts before and after the first NUL; a key without one is the table
// of schema "public".
std::pair<std::string, std::string> splitPostgresTableKey(std::string_view key);

inline constexpr int64_t kRowCountManifestVersion = 1;
inline constexpr size_t kRowCountManifestMaxTables = 50000;

struct RowCountManifestTable {
  std::string schema;
  std::string table;
  int64_t rows = 0;

  bool operator==(const RowCountManifestTable&) const = default;
};

struct RowCountManifest {
  int64_t version = kRowCountManifestVersion;
  int64_t table_count = 0;
  std::vector<RowCountManifestTable> tables;

  bool operator==(const RowCountManifest&) const = default;
};

// The first rule the manifest breaks, in the order: version, table count,
// number of entries, then entry by entry (names present, no NUL, rows not
// negative, no repeat of an earlier schema and table).
Status Validate(const RowCountManifest& m);
// A copy with the entries sorted by schema, then table, by their bytes.
RowCountManifest Canonical(const RowCountManifest& m);

// The wire form of a PostgreSQL manifest (schema and table from each key)
// and of a MySQL or MariaDB one (every entry in schema `database`), both in
// canonical order.
RowCountManifest postgresWire(const backupRowCountManifest& m);
RowCountManifest mysqlWire(const backupRowCountManifest& m, std::string_view database);

void writeJSON(platform::json::Writer& w, const RowCountManifest& m);
std::string encodeRowCountManifest(const RowCountManifest& m);
// Reads a manifest from a parsed JSON object: "version", "table_count" and
// "tables" with their types (a missing or null one counts as zero or
// empty), unknown keys ignored. It does not validate.
Result<RowCountManifest> readRowCountManifest(const nlohmann::json& doc);
// The same from JSON text of at most `max_bytes`; what is not one is
// "parse row-count manifest: %w".
Result<RowCountManifest> parseRowCountManifest(std::string_view text, size_t max_bytes);
// As parseRowCountManifest, from the first JSON value of `text` only:
// whatever follows it (a second value, stray bytes) is not read, as a
// request body is taken.
Result<RowCountManifest> parseFirstRowCountManifest(std::string_view text, size_t max_bytes);

}  // namespace pellomar::wire
