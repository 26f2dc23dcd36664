#include "internal/wire/routes.hpp"

#include "internal/api/agentreports/agentreports_routes.hpp"
#include "internal/api/core/backup_download.hpp"

namespace pellomar::api {

RouteTable AgentReportRoutes::routes() {
  using A = AgentReportRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // Artifacts of many gigabytes: no whole-request deadlines, only an
  // inactivity limit.
  const http::RouteOptions download{.inactivity_timeout = kBackupDownloadInactivity};
  // The handlers read their bodies through their own limits and answer a
  // larger one like any other they cannot decode (400), not with the
  // router's 413.
  const http::RouteOptions ownLimit{.body_limit = http::kNoBodyLimit};
  return {
      {wire::routeOf("GET", wire::kAgentBackupDownloadPattern), Guard::AgentKey, "", h(&A::handleAgentBackupDownload),
       download},
      {wire::routeOf("POST", wire::kAgentRowCountManifestPattern), Guard::AgentKey, "",
       h(&A::handleAgentBackupRowCountManifest), ownLimit},
      {wire::routeOf("POST", wire::kAgentRestoreTestPath), Guard::AgentKey, "", h(&A::handleAgentRestoreTest),
       ownLimit},
      {wire::routeOf("POST", wire::kAgentDrillClaimPath), Guard::AgentKey, "", h(&A::handleAgentDrillClaim)},
      {wire::routeOf("POST", wire::kAgentDrillCompletePattern), Guard::AgentKey, "", h(&A::handleAgentDrillComplete),
       ownLimit},
      {wire::routeOf("POST", wire::kAgentRestoreToDBClaimPath), Guard::AgentKey, "",
       h(&A::handleAgentRestoreToDBClaim)},
      {wire::routeOf("POST", wire::kAgentRestoreToDBCompletePattern), Guard::AgentKey, "",
       h(&A::handleAgentRestoreToDBComplete), ownLimit},
  };
}

}  // namespace pellomar::api
