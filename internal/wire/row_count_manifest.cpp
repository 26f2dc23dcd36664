/*
 * Builds, checks, encodes and reads row-count manifests. On the way out, rowCountManifestOf wraps
 * a map of counts, postgresWire or mysqlWire turns it into a sorted list of tables, and
 * encodeRowCountManifest writes the text. On the way in, the two parse functions check JSON types
 * only, so a caller who needs the content rules must call Validate afterwards. PostgreSQL map keys
 * join schema and table with a NUL byte, and the key helpers here make and split them.
 */
#include "internal/wire/row_count_manifest.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/wire/json_fields.hpp"

namespace pellomar::wire {

namespace pjson = platform::json;

backupRowCountManifest rowCountManifestOf(std::map<std::string, int64_t> rowCounts) {
  backupRowCountManifest m;
  // The size must be taken before the move below, which leaves rowCounts unspecified.
  m.TableCount = static_cast<int64_t>(rowCounts.size());
  m.RowCounts = std::move(rowCounts);
  return m;
}

// NUL cannot occur in a PostgreSQL name, but a dot can: joined by dots, schema "a.b" with table
// "c" and schema "a" with table "b.c" would collide.
std::string postgresTableKey(std::string_view schema, std::string_view table) {
  std::string key(schema);
  key.push_back('\0');
  key.append(table);
  return key;
}

// For display only: once the NUL has become a dot, the key cannot be split reliably again.
std::string formatTableKey(std::string_view key) {
  const size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, nul));
  out.push_back('.');
  out.append(key.substr(nul + 1));
  return out;
}

// A key without a NUL is taken as a table in "public", so "users" gives {"public", "users"}.
std::pair<std::string, std::string> splitPostgresTableKey(std::string_view key) {
  const size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {"public", std::string(key)};
  return {std::string(key.substr(0, nul)), std::string(key.substr(nul + 1))};
}

// Returns the first broken rule. table_count is checked for its sign alone; it need not equal the
// number of entries.
Status Validate(const RowCountManifest& m) {
  if (m.version != kRowCountManifestVersion) return errorf("unsupported row-count manifest version %d", m.version);
  if (m.table_count < 0) return Error("row-count manifest table_count must be >= 0");
  if (m.tables.size() > kRowCountManifestMaxTables)
    return errorf("row-count manifest has %d tables, limit is %d", m.tables.size(), kRowCountManifestMaxTables);
  std::set<std::string> seen;
  for (const auto& t : m.tables) {
    if (t.schema.empty() || t.table.empty()) return Error("row-count manifest entry with empty schema or table");
    // Has to come before the duplicate check: with NULs inside names, "a\0b" + "c" and "a" +
    // "b\0c" would make the same key.
    if (t.schema.find('\0') != std::string::npos || t.table.find('\0') != std::string::npos)
      return errorf("row-count manifest entry %s.%s contains a NUL byte", t.schema, t.table);
    if (t.rows < 0) return errorf("row-count manifest entry %s.%s has negative row count", t.schema, t.table);
    if (!seen.insert(postgresTableKey(t.schema, t.table)).second)
      return errorf("row-count manifest has duplicate entry %s.%s", t.schema, t.table);
  }
  return Status();
}

// Sorts a copy by schema, then table, so equal sets of distinct tables give the same order; the
// argument is left as it was.
RowCountManifest Canonical(const RowCountManifest& m) {
  RowCountManifest out = m;
  std::sort(out.tables.begin(), out.tables.end(), [](const RowCountManifestTable& a, const RowCountManifestTable& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare
    // is memcmp), the order the console keeps too.
    if (a.schema != b.schema) return a.schema < b.schema;
    return a.table < b.table;
  });
  return out;
}

RowCountManifest postgresWire(const backupRowCountManifest& m) {
  RowCountManifest out;
  out.table_count = m.TableCount;
  out.tables.reserve(m.RowCounts.size());
  for (const auto& [key, rows] : m.RowCounts) {
    auto [schema, table] = splitPostgresTableKey(key);
    out.tables.push_back({std::move(schema), std::move(table), rows});
  }
  // Map order is not enough. The keys "sales\0x" and "users" come in that order, but the second
  // becomes public.users, which sorts before sales.x.
  return Canonical(out);
}

// Here the map key is the bare table name and `database` fills the schema of every entry; an empty
// one yields entries that Validate refuses.
RowCountManifest mysqlWire(const backupRowCountManifest& m, std::string_view database) {
  RowCountManifest out;
  out.table_count = m.TableCount;
  out.tables.reserve(m.RowCounts.size());
  for (const auto& [key, rows] : m.RowCounts) out.tables.push_back({std::string(database), key, rows});
  return Canonical(out);
}

// Writes the tables in the order held, so stable bytes depend on Canonical having run. An empty
// list is still written as an array.
void writeJSON(pjson::Writer& w, const RowCountManifest& m) {
  w.begin_object();
  w.field("version", m.version);
  w.field("table_count", m.table_count);
  w.key("tables");
  w.begin_array();
  for (const auto& t : m.tables) {
    w.begin_object();
    w.field("schema", t.schema);
    w.field("table", t.table);
    w.field("rows", t.rows);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string encodeRowCountManifest(const RowCountManifest& m) {
  pjson::Writer w;
  writeJSON(w, m);
  return w.take();
}

// Stops at the first field of the wrong type. Negative counts, empty names and duplicates pass
// here and are left to Validate.
Result<RowCountManifest> readRowCountManifest(const nlohmann::json& doc) {
  if (!doc.is_object()) return Error("json: the manifest is not an object", pjson::ErrWrongType);
  // A manifest the agent builds always carries a version: one without it
  // reads as version 0 and fails Validate, as an unknown one does.
  RowCountManifest m;
  m.version = 0;
  PLM_TRY(fields::readInt(doc, "version", m.version));
  PLM_TRY(fields::readInt(doc, "table_count", m.table_count));
  const nlohmann::json* tables = fields::member(doc, "tables");
  // A manifest without a table list is accepted, with `tables` empty and table_count as read.
  if (tables == nullptr) return m;
  if (!tables->is_array()) return Error("json: field \"tables\" is not an array", pjson::ErrWrongType);
  m.tables.reserve(tables->size());
  for (const auto& e : *tables) {
    if (!e.is_object()) return Error("json: a table entry is not an object", pjson::ErrWrongType);
    RowCountManifestTable t;
    PLM_TRY(fields::readString(e, "schema", t.schema));
    PLM_TRY(fields::readString(e, "table", t.table));
    PLM_TRY(fields::readInt(e, "rows", t.rows));
    m.tables.push_back(std::move(t));
  }
  return m;
}

namespace {

// Takes the parser's result whole, so that syntax errors and wrong field types come out under the
// same prefix.
Result<RowCountManifest> readParsed(Result<nlohmann::json> doc) {
  if (!doc.ok()) return errorf("parse row-count manifest: %w", doc.error());
  auto m = readRowCountManifest(*doc);
  if (!m.ok()) return errorf("parse row-count manifest: %w", m.error());
  return m;
}

}  // namespace

Result<RowCountManifest> parseRowCountManifest(std::string_view text, size_t max_bytes) {
  return readParsed(pjson::parse(text, max_bytes));
}

// Differs from parseRowCountManifest only in the parser it calls; the result is just as
// unvalidated.
Result<RowCountManifest> parseFirstRowCountManifest(std::string_view text, size_t max_bytes) {
  return readParsed(pjson::parse_first(text, max_bytes));
}

}  // namespace pellomar::wire
