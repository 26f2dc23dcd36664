/*
 * Answers two read-only questions about a tenant's databases straight from SQL, each call on its
 * own and without state beyond the pool. Both queries filter by tenant. A failed list query or
 * scan is wrapped with its step, while the status lookup hands back the driver's error as it is.
 */
#include "internal/pitr/activation_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::pitr {

using platform::base::Error;
using platform::base::errorf;
using platform::base::Result;
using platform::id::UUID;

Result<std::vector<SiblingDatabase>> ActivationStore::AgentSiblingPGDatabases(const platform::base::Context& ctx,
                                                                              std::string_view agentID,
                                                                              const UUID& tenant,
                                                                              const UUID& database) const {
  auto rows = pool_.query(ctx,
                          "SELECT id, name, engine FROM databases WHERE tenant_id = $1 AND agent_id = $2 "
                          "AND engine = 'postgresql' AND id <> $3 ORDER BY name",
                          tenant, agentID, database);
  if (!rows.ok()) return errorf("load agent sibling PG databases: %w", rows.error());
  std::vector<SiblingDatabase> out;
  for (int i = 0; i < rows->size(); ++i) {
    SiblingDatabase s;
    // One unreadable row fails the whole call, so a caller never gets a partial list that looks
    // complete.
    if (auto st = rows->row(i).scan(s.ID, s.Name, s.Engine); !st.ok()) {
      return errorf("scan sibling db: %w", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> ActivationStore::LatestBasebackupStatus(const platform::base::Context& ctx, std::string_view engine,
                                                            const UUID& tenant, const UUID& database) const {
  std::string_view sql;
  // Each engine family keeps its base backups in a table of its own, with the same columns for
  // this query. A backup not yet completed is ranked by its creation time, so a fresh pending job
  // can outrank an older finished one.
  if (engine == "postgresql") {
    sql =
        "SELECT status FROM pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 "
        "ORDER BY COALESCE(completed_at, created_at) DESC, created_at DESC LIMIT 1";
  } else if (engine == "mysql" || engine == "mariadb") {
    sql =
        "SELECT status FROM mysql_pitr_basebackups WHERE tenant_id = $1 AND database_id = $2 "
        "ORDER BY COALESCE(completed_at, created_at) DESC, created_at DESC LIMIT 1";
  } else {
    return std::string();
  }
  auto s = pool_.query_value<std::string>(ctx, sql, tenant, database);
  // No base backup yet is an ordinary answer, not an error.
  if (!s.ok() && is(s.error(), platform::pg::ErrNoRows)) return std::string();
  return s;
}

}  // namespace pellomar::pitr
