// BackupRequestStore: the on-demand backup requests (`backup_requests`) as
// the agent gateway hands them out: an agent claims the oldest pending
// request of a database it may serve, the start decision finds the claim,
// and the agent reports the outcome. Creating, cancelling and expiring
// requests belong to the jobs subsystem; the backup completion settles
// claimed requests itself (BackupStore). The contract every store keeps is
// in store.hpp.
//
// A request is handed to exactly one claimer: the candidate is locked with
// the rows other transactions hold skipped, so concurrent claims never
// share one and a claimer that meets only locked rows gets none this time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The job type of on-demand requests in `job_control`.
inline constexpr std::string_view kBackupNowJobType = "Backup-Now";
// The error of a request whose backup failed after the console cancelled it.
inline constexpr std::string_view kCancelledByServer = "cancelled by server";
// A report of a request whose backup's report is being checked now:
// nothing is recorded, the check's record settles the request.
inline constexpr Sentinel ErrBackupBeingChecked{"backup artifact is being checked", Code::Unavailable};
// A report of a request this agent does not hold, or no longer: nothing is
// recorded.
inline constexpr Sentinel ErrBackupRequestNotClaimed{"backup request not found or not claimed by this agent",
                                                     Code::NotFound};

struct ClaimedBackupRequest {
  UUID RequestID;
  std::string DatabaseName;
  TimePoint ClaimedAt{};
};

// The newest request of one database (all empty when it has none).
struct BackupRequestRunState {
  UUID DatabaseID;
  std::string DatabaseName;
  std::string Status;
  std::optional<TimePoint> RequestedAt, ClaimedAt, CompletedAt;
  std::string Error;
};

class BackupRequestStore {
 public:
  explicit BackupRequestStore(pg::Pool pool) : pool_(pool), jobControls_(pool) {}

  // The tenant's oldest pending request of a database the agent may serve
  // (one without agent, or with a non-empty `agentID` one assigned to it),
  // made "claimed" by it at the database's clock; none when there is no
  // such request or every one is locked by another claim. A request whose
  // name has no database row is never handed out. "claim backup request:
  // %w". The request keeps `token` (empty: none); a claim of `agentID`
  // with the token of a request it still holds "claimed" is handed that
  // request again and nothing new, since its first answer never arrived.
  Result<std::optional<ClaimedBackupRequest>> ClaimBackupRequest(const Context& ctx, const UUID& tenant,
                                                                 std::string_view agentID,
                                                                 std::string_view token = "") const;

  // Records the outcome of a request this agent claimed: "completed" with
  // `success`, else "failed", and then the backup made for it, when it is
  // still pending or running, fails with the same error. One already
  // "completed", "failed" or
  // "cancelled" for this agent counts as done; anything else (another
  // agent's, another tenant's, still pending, expired, timed out) is
  // ErrBackupRequestNotClaimed. A report while the request's backup is being checked
  // (BackupBeingChecked) is ErrBackupBeingChecked, and changes nothing.
  // Once done the request's job control is deleted (a failure there is
  // ignored). "complete backup request: %w".
  Status CompleteBackupRequest(const Context& ctx, const UUID& tenant, const UUID& request, std::string_view agentID,
                               bool success, std::string_view errorText) const;

  // The request for that database name that this agent claimed and that is
  // still "claimed" (the oldest claim first), or none; with `request`, that
  // request only. Nothing is locked or changed. "find claimed backup
  // request: %w".
  Result<std::optional<UUID>> FindClaimedBackupRequest(const Context& ctx, const UUID& tenant,
                                                       std::string_view databaseName, std::string_view agentID,
                                                       const std::optional<UUID>& request = std::nullopt) const;

  // Every database of the tenant by name with its newest request (by
  // requested_at). "list backup request run states: %w", "scan backup
  // request run state: %w".
  Result<std::vector<BackupRequestRunState>> LatestBackupRequestRunStates(const Context& ctx, const UUID& tenant) const;

 private:
  mutable pg::Pool pool_;
  JobControlStore jobControls_;
};

}  // namespace pellomar::authifadapter
