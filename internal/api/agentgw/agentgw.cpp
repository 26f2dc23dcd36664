#include "internal/api/agentgw/agentgw_routes.hpp"
#include "internal/wire/routes.hpp"

namespace pellomar::api {

RouteTable AgentGatewayRoutes::routes() {
  using A = AgentGatewayRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      // The handler reads at most 1 MiB itself and answers a larger body
      // like any other it cannot decode (400), not with the router's 413.
      {wire::routeOf("POST", wire::kHeartbeatPath),
       Guard::AgentFirstContact,
       "",
       h(&A::handleAgentHeartbeat),
       {.body_limit = http::kNoBodyLimit}},
      // Read through 1 MiB by the handler, as the heartbeat.
      {wire::routeOf("POST", wire::kAgentDatabasesPath),
       Guard::AgentKey,
       "",
       h(&A::handleAgentRegisterDatabase),
       {.body_limit = http::kNoBodyLimit}},
      {wire::routeOf("GET", wire::kAgentDatabasesPath), Guard::AgentKey, "", h(&A::handleListAgentDatabases)},
      {wire::routeOf("POST", wire::kAgentResumePath), Guard::AgentKey, "", h(&A::handleAgentResumeDatabases)},
      // The three read through 1 MiB by their handlers.
      {wire::routeOf("POST", wire::kAgentBackupStartPath),
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupStart),
       {.body_limit = http::kNoBodyLimit}},
      {wire::routeOf("POST", wire::kAgentBackupCompletePath),
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupComplete),
       {.body_limit = http::kNoBodyLimit}},
      {wire::routeOf("POST", wire::kAgentBackfillKeyHashPath),
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackfillKeyHash),
       {.body_limit = http::kNoBodyLimit}},
      // Artifacts of many gigabytes: no whole-request deadlines, only an
      // inactivity limit.
      {wire::routeOf("PUT", wire::kAgentBackupUploadPattern),
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupUpload),
       {.body_limit = kArtifactBodyLimit, .inactivity_timeout = kUploadInactivity}},
      {wire::routeOf("GET", wire::kAgentStorageTargetPath), Guard::AgentKey, "", h(&A::handleAgentStorageTarget)},
      {wire::routeOf("GET", wire::kAgentBackupPresignedURLPattern), Guard::AgentKey, "",
       h(&A::handleAgentBackupPresignedURL)},
      {wire::routeOf("POST", wire::kAgentBackupRequestClaimPath), Guard::AgentKey, "",
       h(&A::handleAgentBackupRequestClaim)},
      // Read through 1 MiB by the handler.
      {wire::routeOf("POST", wire::kAgentBackupRequestCompletePattern),
       Guard::AgentKey,
       "",
       h(&A::handleAgentBackupRequestComplete),
       {.body_limit = http::kNoBodyLimit}},
  };
}

}  // namespace pellomar::api
