#include "internal/authifadapter/backup_request_store.hpp"

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<std::optional<UUID>> BackupRequestStore::FindClaimedBackupRequest(const Context& ctx, const UUID& tenant,
                                                                         std::string_view databaseName,
                                                                         std::string_view agentID) const {
  auto rows = pool_.query(ctx,
                          "SELECT request_id FROM backup_requests "
                          "WHERE tenant_id = $1 AND database_name = $2 AND status = 'claimed' AND claimed_by = $3 "
                          "ORDER BY claimed_at ASC NULLS LAST LIMIT 1",
                          tenant, databaseName, agentID);
  if (!rows.ok()) return errorf("find claimed backup request: %w", rows.error());
  if (rows->empty()) return std::optional<UUID>();
  auto id = (*rows)[0].get<UUID>(0);
  if (!id.ok()) return errorf("find claimed backup request: %w", id.error());
  return std::optional<UUID>(*id);
}

}  // namespace pellomar::authifadapter
