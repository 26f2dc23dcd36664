// BackupRequestStore: the on-demand backup requests (`backup_requests`) as
// the backup road reads them. The contract every store keeps is in
// store.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

class BackupRequestStore {
 public:
  explicit BackupRequestStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The request for that database name that this agent claimed and that is
  // still "claimed" (the oldest claim first), or none; nothing is locked or
  // changed. "find claimed backup request: %w".
  Result<std::optional<UUID>> FindClaimedBackupRequest(const Context& ctx, const UUID& tenant,
                                                       std::string_view databaseName, std::string_view agentID) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
