// AgentGatewayRoutes: the console's end of the agent link over the
// ServerCore — the heartbeat that registers and refreshes agents and hands
// them their key, configuration and job controls, the databases agents
// register, list and resume, the backup road (start decision, artifact
// upload, completion, key-hash backfill), the agents' direct writes
// (storage target, presigned URLs), on-demand backup requests, and the
// form that makes a new installation key. One per Server, built by NewServer; its route table
// is part of the console's. Every agent route is guarded by
// ServerCore::withAgentAPIKey through its agent guard kind (route.hpp).
//
// The object holds nothing but its core, so it is safe to use from the HTTP
// server's threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/wire/backup_request.hpp"
#include "internal/wire/heartbeat.hpp"

namespace pellomar::api {

// The engine an agent names, trimmed of white space and lower-cased:
// "postgresql" (also for "postgres"), "mysql" or "mariadb"; none for
// anything else.
std::optional<std::string> normalizeAgentEngine(std::string_view engine);

// Whether a start outside the database's fixed UTC backup hour is skipped:
// only with a fixed hour that is not the current one (UTC, from `now`) and
// a last success at most 25 hours before `now` (or after it). No fixed hour
// or no success yet never skips.
bool backupScheduleWindowSkips(std::optional<int64_t> hour, std::optional<TimePoint> lastSuccess, TimePoint now);

// Most bytes of one artifact uploaded to a directory target (10 TiB).
inline constexpr uint64_t kArtifactBodyLimit = uint64_t{10} << 40;
// An upload ends when it makes no progress for this long.
inline constexpr Duration kUploadInactivity = base::seconds(120);
// How long a presigned PUT of one artifact stays valid.
inline constexpr Duration kPresignedURLLifetime = base::kMinute * 30;

class AgentGatewayRoutes {
 public:
  explicit AgentGatewayRoutes(ServerCore& core) : core_(core) {}

  // The feature's routes, for registerRoutes.
  RouteTable routes();

  // POST /api/v1/agent/heartbeat (heartbeat.cpp).
  void handleAgentHeartbeat(http::ResponseWriter& w, http::Request& r);
  // POST and GET /api/v1/agent/databases, POST /api/v1/agent/resume
  // (databases.cpp).
  void handleAgentRegisterDatabase(http::ResponseWriter& w, http::Request& r);
  void handleListAgentDatabases(http::ResponseWriter& w, http::Request& r);
  void handleAgentResumeDatabases(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/agent/backup/start, /api/v1/agent/backup/complete and
  // /api/v1/agent/backfill-key-hash (backup.cpp).
  void handleAgentBackupStart(http::ResponseWriter& w, http::Request& r);
  void handleAgentBackupComplete(http::ResponseWriter& w, http::Request& r);
  void handleAgentBackfillKeyHash(http::ResponseWriter& w, http::Request& r);
  // PUT /api/v1/agent/backup/{id}/upload (upload.cpp).
  void handleAgentBackupUpload(http::ResponseWriter& w, http::Request& r);
  // GET /api/v1/agent/storage-target and
  // /api/v1/agent/backups/{id}/presigned-url (direct_write.cpp).
  void handleAgentStorageTarget(http::ResponseWriter& w, http::Request& r);
  void handleAgentBackupPresignedURL(http::ResponseWriter& w, http::Request& r);
  // POST /api/v1/agent/backup-requests/claim and
  // /api/v1/agent/backup-requests/{id}/complete (backup_requests.cpp).
  void handleAgentBackupRequestClaim(http::ResponseWriter& w, http::Request& r);
  void handleAgentBackupRequestComplete(http::ResponseWriter& w, http::Request& r);

 private:
  // The rest of the rollback watchdog's pass in an accepted heartbeat,
  // whose statement recorded or confirmed the version jump and read the
  // candidates: the halts for silent agents. Failures are logged; the
  // heartbeat goes on.
  void haltSilentAgents(const http::Request& r, const platform::id::UUID& tenant, TimePoint now,
                        const authifadapter::RegisteredAgent& reg);
  // For an accepted heartbeat that reports a rollback from another release
  // than it runs: the event and the halt of the agent's channel. A failure
  // is logged; the heartbeat goes on.
  void haltRolledBackRelease(const http::Request& r, const platform::id::UUID& tenant, const std::string& id,
                             TimePoint now, const wire::agentHeartbeatRequest& req, const std::string& channel);
  // The upgrade order for an agent on `channel` when that is "canary", the
  // channel is not halted and the reported version is not its target.
  std::optional<wire::upgradeInstruction> upgradeOffer(const http::Request& r, const platform::id::UUID& tenant,
                                                       const std::string& channel, const std::string& reported);
  // The caller's backup named by the path value `id` while it still takes
  // its artifact, or none after answering (JSON form): 400 "invalid backup
  // id", 404 "backup not found" (unknown, or started for another agent or
  // of a database another agent serves), 409 "backup is not accepting
  // uploads", 500 "backup lookup failed" (logged as "[<tag>] lookup
  // (tenant=%s backup=%s): %v").
  std::optional<authifadapter::AgentBackupUploadInfo> writableBackup(http::ResponseWriter& w, const http::Request& r,
                                                                     const agentCaller& caller, std::string_view tag);
  // Where a claimed request may be written directly: the tenant's active
  // directory target for an agent on the console's host; none for S3,
  // targets that encrypt at rest, remote agents and failed lookups
  // (logged), which send the agent through the upload.
  std::optional<wire::backupRequestStorageTarget> claimStorageHint(const http::Request& r,
                                                                   const platform::id::UUID& tenant);

  ServerCore& core_;
};

}  // namespace pellomar::api
