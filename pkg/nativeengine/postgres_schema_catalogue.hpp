// The catalogue of one schema's tables as the inventory reads it: each kind
// of fact (columns, indexes, constraints ...) in one statement for every
// table of the schema, the first time a table getter asks for it, instead
// of one statement per table and kind. A schema of thousands of tables
// would otherwise cost thousands of round trips per kind.
//
// Every kind has one query text with a relation filter: the schema's
// tables (relkind r and p) for the whole reading, or one relation by name
// for a getter called outside the inventory, or for a relation that is not
// one of the schema's tables (a view's indexes, a sequence's grants). Both
// forms return the same columns, the relation's id first, ordered by that
// id and then by the kind's own keys, so a table's slice of the schema's
// rows is exactly what the one-relation form returns for it.
//
// The reading exists only while the inventory collects the schema, inside
// the dump's snapshot, so it never answers from a catalogue that has
// changed since. It runs on the inventory's task, like the getters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/rows.hpp"
#include "pkg/nativeengine/postgres_engine.hpp"
#include "pkg/nativeengine/postgres_tables.hpp"

namespace pellomar::pkg::nativeengine {

// Where a kind's text takes its relation filter, a condition on the
// relation alias `c`.
inline constexpr std::string_view kRelationFilter = "@RELATION@";

// One kind of per-table fact: the statement name of its schema-wide form
// and its text with kRelationFilter in place of the relation filter.
struct CatalogueKind {
  std::string_view schemaStatement;
  std::string_view sqlTemplate;
};

// The rows of one table within a kind's answer, read like pg::Rows.
class TableRows {
 public:
  TableRows() = default;
  TableRows(platform::pg::Rows rows, int first, int last) : rows_(std::move(rows)), first_(first), last_(last) {}
  explicit TableRows(platform::pg::Rows rows) : rows_(std::move(rows)), first_(0), last_(rows_.size()) {}

  int size() const { return last_ - first_; }
  bool empty() const { return first_ == last_; }
  platform::pg::Row operator[](int i) const { return rows_.row(first_ + i); }

  class iterator {
   public:
    platform::pg::Row operator*() const { return rows_->row(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class TableRows;
    iterator(const platform::pg::Rows* rows, int i) : rows_(rows), i_(i) {}
    const platform::pg::Rows* rows_;
    int i_;
  };
  iterator begin() const { return iterator(&rows_, first_); }
  iterator end() const { return iterator(&rows_, last_); }

 private:
  platform::pg::Rows rows_;
  int first_ = 0;
  int last_ = 0;
};

// A table of the schema as its list gives it.
struct pgSchemaTable {
  int64_t oid = 0;
  pgTableInfo info;
  std::string owner;
  bool rowSecurity = false;
  bool forceRowSecurity = false;
};

class pgSchemaCatalogue {
 public:
  explicit pgSchemaCatalogue(std::string schema) : schema_(std::move(schema)) {}

  const std::string& schema() const { return schema_; }
  // The schema's tables, from the inventory's table list.
  void addTable(pgSchemaTable table);
  // The table `name` of this schema, or null.
  const pgSchemaTable* table(std::string_view name) const;
  // The rows of `kind` for the table with id `oid`; the kind is read for
  // the whole schema on first use.
  Result<TableRows> rowsOf(PostgreSQLNativeEngine& engine, const Context& ctx, const CatalogueKind& kind, int64_t oid);

 private:
  struct Reading {
    platform::pg::Rows rows;
    std::unordered_map<int64_t, std::pair<int, int>> slices;
  };
  std::string schema_;
  std::unordered_map<std::string, pgSchemaTable> tables_;
  std::map<std::string_view, Reading> readings_;
};

// The text of `kind` for one relation ($2 its name) or, with an empty
// `relation`, for the schema's tables; $1 is the schema either way.
std::string catalogueKindSQL(const CatalogueKind& kind, bool oneRelation);

// The rows of `kind` for relation `schema`.`relation`: from the schema's
// reading while the inventory holds one that lists the relation as a
// table, else by the one-relation form under `statement`.
Result<TableRows> relationCatalogueRows(PostgreSQLNativeEngine& engine, const Context& ctx, const CatalogueKind& kind,
                                        std::string_view statement, const std::string& schema,
                                        const std::string& relation);

// The schema's table `relation` while the inventory reads that schema,
// else null.
const pgSchemaTable* catalogueTable(const PostgreSQLNativeEngine& engine, const std::string& schema,
                                    std::string_view relation);

// Holds the reading of `schema` on `engine` from its construction to its
// end, on every way out of the inventory's schema step.
class SchemaCatalogueScope {
 public:
  SchemaCatalogueScope(PostgreSQLNativeEngine& engine, const std::string& schema);
  ~SchemaCatalogueScope();
  SchemaCatalogueScope(const SchemaCatalogueScope&) = delete;
  SchemaCatalogueScope& operator=(const SchemaCatalogueScope&) = delete;

 private:
  PostgreSQLNativeEngine& engine_;
};

}  // namespace pellomar::pkg::nativeengine
