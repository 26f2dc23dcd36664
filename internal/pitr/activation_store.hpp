// ActivationStore: what the PITR page and its activation read besides the
// archive itself: the other PostgreSQL databases an agent serves (its WAL
// archive is switched for all of them at once) and the status of a
// database's newest base backup of either engine.
//
// The store holds the pool only; any number of requests use one at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::pitr {

// A database of the tenant, by name.
struct SiblingDatabase {
  platform::id::UUID ID;
  std::string Name, Engine;
};

class ActivationStore {
 public:
  explicit ActivationStore(platform::pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's PostgreSQL databases bound to `agentID` other than
  // `database`, by name. "load agent sibling PG databases: %w", "scan
  // sibling db: %w".
  platform::base::Result<std::vector<SiblingDatabase>> AgentSiblingPGDatabases(
      const platform::base::Context& ctx, std::string_view agentID, const platform::id::UUID& tenant,
      const platform::id::UUID& database) const;
  // The status of the database's newest base backup ("postgresql") or base
  // dump ("mysql", "mariadb") by completion, else creation; "" for none or
  // another engine.
  platform::base::Result<std::string> LatestBasebackupStatus(const platform::base::Context& ctx,
                                                             std::string_view engine, const platform::id::UUID& tenant,
                                                             const platform::id::UUID& database) const;

 private:
  mutable platform::pg::Pool pool_;
};

}  // namespace pellomar::pitr
