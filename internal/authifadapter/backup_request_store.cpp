#include "internal/authifadapter/backup_request_store.hpp"

#include "internal/authifadapter/backup_checks.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/no_row.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/rows.hpp"

namespace pellomar::authifadapter {

Result<std::optional<ClaimedBackupRequest>> BackupRequestStore::ClaimBackupRequest(const Context& ctx,
                                                                                   const UUID& tenant,
                                                                                   std::string_view agentID,
                                                                                   std::string_view token) const {
  // A token already on a request this agent holds is a claim asked again
  // after its answer was lost: that request is handed out again, and
  // nothing new.
  auto rows =
      pool_.query(ctx,
                  "WITH again AS ("
                  "  SELECT br.request_id FROM backup_requests br "
                  "  WHERE br.tenant_id = $1 AND br.status = 'claimed' AND $3::text <> '' AND $2::text <> '' "
                  "  AND br.claimed_by = $2::text AND br.claim_token = $3::text LIMIT 1), "
                  "candidate AS ("
                  "  SELECT br.request_id FROM backup_requests br "
                  "  WHERE br.tenant_id = $1 AND br.status = 'pending' AND NOT EXISTS (SELECT 1 FROM again) "
                  "  AND EXISTS ("
                  "    SELECT 1 FROM databases d WHERE d.tenant_id = br.tenant_id AND d.name = br.database_name "
                  "    AND (COALESCE(d.agent_id, '') = '' OR ($2::text <> '' AND d.agent_id = $2::text))) "
                  "  ORDER BY br.requested_at LIMIT 1 FOR UPDATE OF br SKIP LOCKED), "
                  "claimed AS ("
                  "  UPDATE backup_requests r SET status = 'claimed', claimed_by = $2::text, claimed_at = now(), "
                  "  claim_token = NULLIF($3::text, '') "
                  "  FROM candidate WHERE r.request_id = candidate.request_id "
                  "  RETURNING r.request_id, r.database_name, r.claimed_at) "
                  "SELECT * FROM claimed "
                  "UNION ALL SELECT r.request_id, r.database_name, r.claimed_at FROM backup_requests r "
                  "JOIN again ON again.request_id = r.request_id",
                  tenant, agentID, token);
  if (!rows.ok()) return errorf("claim backup request: %w", rows.error());
  if (rows->empty()) return std::optional<ClaimedBackupRequest>();
  ClaimedBackupRequest c;
  if (Status st = (*rows)[0].scan(c.RequestID, c.DatabaseName, c.ClaimedAt); !st.ok()) {
    return errorf("claim backup request: %w", st.error());
  }
  return std::optional<ClaimedBackupRequest>(std::move(c));
}

Status BackupRequestStore::CompleteBackupRequest(const Context& ctx, const UUID& tenant, const UUID& request,
                                                 std::string_view agentID, bool success,
                                                 std::string_view errorText) const {
  // The agent's word on a request whose backup's report is being checked
  // now waits for that check, whose record settles the request by the
  // verdict: a success taken first would stand for a backup the check may
  // still find damaged, and a failure (what a restarted agent says of its
  // unfinished claim) would end a backup that is proving itself.
  auto made = pool_.query(ctx,
                          "SELECT backup_id FROM backup_requests WHERE request_id = $2 AND tenant_id = $1 "
                          "AND claimed_by = $3 AND status = 'claimed' AND backup_id IS NOT NULL",
                          tenant, request, agentID);
  if (!made.ok()) return errorf("complete backup request: %w", made.error());
  if (!made->empty()) {
    UUID backup;
    if (Status st = (*made)[0].scan(backup); !st.ok()) return errorf("complete backup request: %w", st.error());
    if (BackupBeingChecked(backup)) return ErrBackupBeingChecked;
  }
  // A failed request also ends the backup made for it while that is still
  // active: an agent that died between the console's start answer and its
  // own record of the backup reports only the request, and the backup
  // would otherwise wait for the watchdog.
  auto n = pool_.query_value<int64_t>(
      ctx,
      "WITH settled AS ("
      "  UPDATE backup_requests SET status = CASE WHEN $4::boolean THEN 'completed' ELSE 'failed' END, "
      "  completed_at = now(), success = $4::boolean, error = $5 "
      "  WHERE request_id = $2 AND tenant_id = $1 AND claimed_by = $3 AND status = 'claimed' "
      "  RETURNING backup_id), "
      "ended AS ("
      "  UPDATE backups b SET status = 'failed', completed_at = now(), error_message = $5 "
      "  FROM settled s WHERE NOT $4::boolean AND b.id = s.backup_id AND b.tenant_id = $1 AND b.agent_id = $3 "
      "  AND b.status IN ('pending', 'running') RETURNING b.id) "
      "SELECT count(*) FROM settled",
      tenant, request, agentID, success, errorText);
  if (!n.ok()) return errorf("complete backup request: %w", n.error());
  if (*n == 0) {
    // The backup's completion usually settles the request before the
    // agent's own report arrives; that report then finds it final.
    auto done = pool_.query_value<bool>(ctx,
                                        "SELECT EXISTS (SELECT 1 FROM backup_requests WHERE request_id = $2 "
                                        "AND tenant_id = $1 AND claimed_by = $3 "
                                        "AND status IN ('completed', 'failed', 'cancelled'))",
                                        tenant, request, agentID);
    if (!done.ok()) return errorf("complete backup request: %w", done.error());
    if (!*done) return noRow(ErrBackupRequestNotClaimed);
  }
  (void)jobControls_.ClearJobControl(ctx, tenant, kBackupNowJobType, request);
  return Status();
}

Result<std::optional<UUID>> BackupRequestStore::FindClaimedBackupRequest(const Context& ctx, const UUID& tenant,
                                                                         std::string_view databaseName,
                                                                         std::string_view agentID,
                                                                         const std::optional<UUID>& request) const {
  auto rows = pool_.query(ctx,
                          "SELECT request_id FROM backup_requests "
                          "WHERE tenant_id = $1 AND database_name = $2 AND status = 'claimed' AND claimed_by = $3 "
                          "  AND ($4::uuid IS NULL OR request_id = $4::uuid) "
                          "ORDER BY claimed_at ASC NULLS LAST LIMIT 1",
                          tenant, databaseName, agentID, request);
  if (!rows.ok()) return errorf("find claimed backup request: %w", rows.error());
  if (rows->empty()) return std::optional<UUID>();
  auto id = (*rows)[0].get<UUID>(0);
  if (!id.ok()) return errorf("find claimed backup request: %w", id.error());
  return std::optional<UUID>(*id);
}

Result<std::vector<BackupRequestRunState>> BackupRequestStore::LatestBackupRequestRunStates(const Context& ctx,
                                                                                            const UUID& tenant) const {
  auto rows = pool_.query(ctx,
                          "SELECT d.id, d.name, COALESCE(r.status, ''), r.requested_at, r.claimed_at, "
                          "r.completed_at, COALESCE(r.error, '') FROM databases d "
                          "LEFT JOIN LATERAL (SELECT status, requested_at, claimed_at, completed_at, error "
                          "  FROM backup_requests br WHERE br.tenant_id = d.tenant_id AND br.database_name = d.name "
                          "  ORDER BY br.requested_at DESC LIMIT 1) r ON true "
                          "WHERE d.tenant_id = $1 ORDER BY d.name",
                          tenant);
  if (!rows.ok()) return errorf("list backup request run states: %w", rows.error());
  std::vector<BackupRequestRunState> out;
  out.reserve(static_cast<size_t>(rows->size()));
  for (const pg::Row row : *rows) {
    BackupRequestRunState s;
    if (Status st =
            row.scan(s.DatabaseID, s.DatabaseName, s.Status, s.RequestedAt, s.ClaimedAt, s.CompletedAt, s.Error);
        !st.ok()) {
      return errorf("scan backup request run state: %w", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellomar::authifadapter
