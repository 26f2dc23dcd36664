#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api {

namespace {
// A WAL or base-backup transfer ends when it makes no progress for this
// long.
constexpr Duration kWALTransferInactivity = platform::base::seconds(120);
}  // namespace

RouteTable PITRRoutes::routes() {
  using P = PITRRoutes;
  auto h = [this](void (P::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  const http::RouteOptions streaming{.body_limit = http::kNoBodyLimit, .inactivity_timeout = kWALTransferInactivity};
  // The handler reads at most 1 MiB itself and answers a longer body in
  // its own form; the frame's limit only has to lie above that.
  const http::RouteOptions ownLimit{.body_limit = 2 << 20};
  return {
      // The handler holds the body to its own limits and answers them
      // itself; a transfer is bounded by inactivity, not by the whole
      // request's deadline.
      {"PUT /api/v1/agent/pitr/wal/{filename}", Guard::AgentKey, "", h(&P::handleAgentWALUpload), streaming},
      {"GET /api/v1/agent/pitr/wal/segments", Guard::AgentKey, "", h(&P::handleAgentListWALSegments)},
      {"GET /api/v1/agent/wal/segments", Guard::AgentKey, "", h(&P::handleAgentListWALSegments)},
      {"GET /api/v1/agent/pitr/wal/{filename}",
       Guard::AgentKey,
       "",
       h(&P::handleAgentWALDownload),
       {.inactivity_timeout = kWALTransferInactivity}},
      {"POST /api/v1/agent/pitr/wal/cleanup", Guard::AgentKey, "", h(&P::handleAgentWALCleanup)},
      {"POST /api/v1/agent/pitr/basebackups", Guard::AgentKey, "", h(&P::handleAgentCreatePITRBasebackup)},
      {"POST /api/v1/agent/pitr/basebackups/claim", Guard::AgentKey, "", h(&P::handleAgentPITRBasebackupClaim)},
      {"POST /api/v1/agent/pitr/basebackups/complete", Guard::AgentKey, "", h(&P::handleAgentPITRBasebackupComplete)},
      // Bytes of a base backup: bounded by the handlers, timed by
      // inactivity like the WAL transfers.
      {"PUT /api/v1/agent/pitr/basebackups/{id}/upload", Guard::AgentKey, "", h(&P::handleAgentPITRBasebackupUpload),
       streaming},
      {"POST /api/v1/agent/pitr/basebackups/{id}/upload/init", Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartInit), streaming},
      {"PUT /api/v1/agent/pitr/basebackups/{id}/upload/part/{partNumber}", Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartPart), streaming},
      {"POST /api/v1/agent/pitr/basebackups/{id}/upload/complete", Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartComplete), streaming},
      {"DELETE /api/v1/agent/pitr/basebackups/{id}/upload", Guard::AgentKey, "",
       h(&P::handleAgentPITRBasebackupMultipartAbort), streaming},
      {"GET /api/v1/agent/pitr/basebackups/{id}/download",
       Guard::AgentKey,
       "",
       h(&P::handleAgentPITRBasebackupDownload),
       {.inactivity_timeout = kWALTransferInactivity}},
      {"POST /api/v1/agent/pitr/restores/claim", Guard::AgentKey, "", h(&P::handleAgentPITRRestoreClaim)},
      {"POST /api/v1/agent/pitr/restores/complete", Guard::AgentKey, "", h(&P::handleAgentPITRRestoreComplete),
       ownLimit},
      {"POST /admin/databases/{id}/pitr/restore",
       Guard::Permission,
       "jobs.trigger",
       h(&P::handlePITRRestore),
       ownLimit,
       {},
       csrfInHandler("a JSON body; the token comes in its csrf member or the X-CSRF-Token header")},
      {"POST /admin/databases/{id}/pitr/activate", Guard::Permission, "jobs.trigger", h(&P::handlePITRActivate)},
      {"POST /admin/databases/{id}/pitr/wal-toggle", Guard::Permission, "jobs.trigger", h(&P::handlePITRWALToggle)},
      {"POST /admin/databases/{id}/pitr/rebasebackup", Guard::Permission, "jobs.trigger",
       h(&P::handlePITRRebasebackup)},
      {"GET /admin/databases/{id}/pitr", Guard::Permission, "databases.read", h(&P::handlePITRPage)},
      {"GET /api/v1/databases/{id}/pitr/status", Guard::Permission, "databases.read", h(&P::handlePITRStatus)},
      {"GET /api/v1/databases/{id}/pitr/coverage", Guard::Permission, "databases.read", h(&P::handlePITRCoverage)},
      {"GET /api/v1/databases/{id}/pitr", Guard::APIToken, "databases.read", h(&P::handleAPIV1PITRStatus)},
      {"GET /api/v1/databases/{id}/pitr-coverage", Guard::APIToken, "databases.read", h(&P::handleAPIV1PITRCoverage)},
      {"POST /api/v1/databases/{id}/pitr/restore", Guard::APIToken, "jobs.trigger", h(&P::handleAPIV1PITRRestore),
       ownLimit},
      {"POST /api/v1/databases/{id}/pitr/activate", Guard::APIToken, "jobs.trigger", h(&P::handleAPIV1PITRActivate)},
  };
}

}  // namespace pellomar::api
