/*
 * Reads the migration row with one query and keeps two outcomes apart: an empty table gives an
 * empty optional, a failed query an error.
 */
#include "internal/authifadapter/schema_store.hpp"

#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<std::optional<schemaState>> SchemaStore::GetSchemaVersion(const Context& ctx) const {
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1"));
  if (rows.empty()) return std::optional<schemaState>();
  schemaState s;
  PLM_TRY(rows.row(0).scan(s.Version, s.Dirty));
  return std::optional<schemaState>(s);
}

}  // namespace pellomar::authifadapter
