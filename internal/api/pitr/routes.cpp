#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api {

namespace {
// A WAL transfer ends when it makes no progress for this long.
constexpr Duration kWALTransferInactivity = platform::base::seconds(120);
}  // namespace

RouteTable PITRRoutes::routes() {
  using P = PITRRoutes;
  auto h = [this](void (P::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  const http::RouteOptions streaming{.body_limit = http::kNoBodyLimit, .inactivity_timeout = kWALTransferInactivity};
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
  };
}

}  // namespace pellomar::api
