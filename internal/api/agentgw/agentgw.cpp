#include "internal/api/agentgw/agentgw_routes.hpp"

namespace pellomar::api {

RouteTable AgentGatewayRoutes::routes() {
  using A = AgentGatewayRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      // The handler reads at most 1 MiB itself and answers a larger body
      // like any other it cannot decode (400), not with the router's 413.
      {"POST /api/v1/agent/heartbeat",
       Guard::AgentFirstContact,
       "",
       h(&A::handleAgentHeartbeat),
       {.body_limit = http::kNoBodyLimit}},
      // Read through 1 MiB by the handler, as the heartbeat.
      {"POST /api/v1/agent/databases",
       Guard::AgentKey,
       "",
       h(&A::handleAgentRegisterDatabase),
       {.body_limit = http::kNoBodyLimit}},
      {"GET /api/v1/agent/databases", Guard::AgentKey, "", h(&A::handleListAgentDatabases)},
      {"POST /api/v1/agent/resume", Guard::AgentKey, "", h(&A::handleAgentResumeDatabases)},
      // The three read through 1 MiB by their handlers.
      {"POST /api/v1/agent/backup/start",
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupStart),
       {.body_limit = http::kNoBodyLimit}},
      {"POST /api/v1/agent/backup/complete",
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupComplete),
       {.body_limit = http::kNoBodyLimit}},
      {"POST /api/v1/agent/backfill-key-hash",
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackfillKeyHash),
       {.body_limit = http::kNoBodyLimit}},
      // Artifacts of many gigabytes: no whole-request deadlines, only an
      // inactivity limit.
      {"PUT /api/v1/agent/backup/{id}/upload",
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupUpload),
       {.body_limit = kArtifactBodyLimit, .inactivity_timeout = kUploadInactivity}},
      {"GET /api/v1/agent/storage-target", Guard::AgentKey, "", h(&A::handleAgentStorageTarget)},
      {"GET /api/v1/agent/backups/{id}/presigned-url", Guard::AgentKey, "", h(&A::handleAgentBackupPresignedURL)},
      {"POST /api/v1/agent/backup-requests/claim", Guard::AgentKey, "", h(&A::handleAgentBackupRequestClaim)},
      // Read through 1 MiB by the handler.
      {"POST /api/v1/agent/backup-requests/{id}/complete",
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupRequestComplete),
       {.body_limit = http::kNoBodyLimit}},
  };
}

}  // namespace pellomar::api
