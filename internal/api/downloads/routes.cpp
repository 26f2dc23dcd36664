#include "internal/wire/routes.hpp"

#include "internal/api/downloads/downloads_routes.hpp"

namespace pellomar::api {

RouteTable DownloadRoutes::routes() {
  using D = DownloadRoutes;
  auto h = [this](void (D::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // Artifacts of many gigabytes: no whole-request deadlines, only an
  // inactivity limit.
  const http::RouteOptions download{.inactivity_timeout = kBackupDownloadInactivity};
  // The handlers read their bodies through their own limits and answer a
  // larger one like any other they cannot decode (400), not with the
  // router's 413.
  const http::RouteOptions ownLimit{.body_limit = http::kNoBodyLimit};
  return {
      {"GET /admin/backups/{id}/download", Guard::Permission, "backup.download", h(&D::handleBackupDownload), download},
      {wire::routeOf("GET", wire::kAgentBackupDownloadPattern), Guard::AgentKey, "", h(&D::handleAgentBackupDownload),
       download},
      {wire::routeOf("POST", wire::kAgentRowCountManifestPattern), Guard::AgentKey, "",
       h(&D::handleAgentBackupRowCountManifest), ownLimit},
      {wire::routeOf("POST", wire::kAgentRestoreTestPath), Guard::AgentKey, "", h(&D::handleAgentRestoreTest),
       ownLimit},
      {wire::routeOf("POST", wire::kAgentDrillClaimPath), Guard::AgentKey, "", h(&D::handleAgentDrillClaim)},
      {wire::routeOf("POST", wire::kAgentDrillCompletePattern), Guard::AgentKey, "", h(&D::handleAgentDrillComplete),
       ownLimit},
      {wire::routeOf("POST", wire::kAgentRestoreToDBClaimPath), Guard::AgentKey, "",
       h(&D::handleAgentRestoreToDBClaim)},
      {wire::routeOf("POST", wire::kAgentRestoreToDBCompletePattern), Guard::AgentKey, "",
       h(&D::handleAgentRestoreToDBComplete), ownLimit},
  };
}

}  // namespace pellomar::api
