// On-demand backup requests ("back up now"): the agent claims one pending
// request from the console, runs one backup for it, and reports the
// request's end. The backup takes the exclusive side of backupExclusive,
// so it runs between two scheduled database backups, never beside one.
// A request that names a storage target is written there and nowhere else
// (the target is mandatory while the request is served).
//
// Every claimed request that ends without a backup is reported with
// success false and a fixed text ("cancelled by server", "database not
// found on this agent", "storage target rejected: ...", "skipped",
// "backup failed"), so the console can close it; the report goes through
// the durable report queue. The backup is started naming the request, so
// the console settles the request by that backup alone. The claim is
// recorded (verify::claimRecord) until its report is delivered or kept, so
// a next instance reports a request this one died serving.
//
// Served from the main loop, whose task the backup then occupies, the run
// keeps heartbeats of its own (requestHeartbeat::own): the console's
// cancel reaches it within a heartbeat period. Served beside a backup
// cycle, the cycle's heartbeats do that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/agent/backuprun/direct_write.hpp"
#include "cmd/agent/backuprun/run_one.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::road {

struct backupRequestClaim {
  std::string request_id;
  std::string database_name;
  std::optional<claimStorageTarget> storage_target;
  bool cancel = false;
  bool paused = false;
  std::string priority;
};

// The claim answer: request_id and database_name are required ("invalid
// backup request claim"); any other decoding failure is the parser's.
Result<backupRequestClaim> parseBackupRequestClaim(std::string_view body);

// One POST of "{}" to the claim route under the API limit, no retry: none
// for 204, else the claim ("request /api/v1/agent/backup-requests/claim:
// %w", "decode backup request claim: %w", "invalid backup request claim",
// "request /api/v1/agent/backup-requests/claim: HTTP %d: %s").
Result<std::optional<backupRequestClaim>> claimBackupRequest(link::AgentClient& a);

// The request's complete route and its body {"error":..., "success":...}.
std::string backupRequestCompletePath(const std::string& requestID);
std::string backupRequestReportBody(bool success, const std::string& errorText);

// The report through the report queue (verify::deliverJobReport): "complete
// backup request %s: %w" when it was not delivered (kept or dropped).
Status completeBackupRequest(link::AgentClient& a, const std::string& requestID, bool success,
                             const std::string& errorText);

// The backup of one database for the request of that id; runOneBackup in
// the agent.
using onDemandRun =
    std::function<backupOutcome(const Context&, const link::DatabaseInfo&, const std::string& requestID)>;

// Whether the run keeps heartbeats of its own.
enum class requestHeartbeat { none, own };

// Claims and serves at most one request for one of `databases`.
void runPendingBackupRequests(link::AgentClient& a, const Context& ctx,
                              const std::vector<link::DatabaseInfo>& databases,
                              requestHeartbeat heartbeat = requestHeartbeat::none);
void runPendingBackupRequestsWith(link::AgentClient& a, const Context& ctx,
                                  const std::vector<link::DatabaseInfo>& databases, const onDemandRun& run,
                                  const workdir::StatfsFn& statfs = workdir::systemStatfs,
                                  requestHeartbeat heartbeat = requestHeartbeat::none);

}  // namespace pellomar::agent::road
