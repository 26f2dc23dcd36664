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
      {"GET /api/v1/agent/backups/{id}/download", Guard::AgentKey, "", h(&D::handleAgentBackupDownload), download},
      {"POST /api/v1/agent/backup/{id}/row-count-manifest", Guard::AgentKey, "",
       h(&D::handleAgentBackupRowCountManifest), ownLimit},
      {"POST /api/v1/agent/restore-test", Guard::AgentKey, "", h(&D::handleAgentRestoreTest), ownLimit},
      {"POST /api/v1/agent/drill/claim", Guard::AgentKey, "", h(&D::handleAgentDrillClaim)},
      {"POST /api/v1/agent/drill/{id}/complete", Guard::AgentKey, "", h(&D::handleAgentDrillComplete), ownLimit},
      {"POST /api/v1/agent/restore-to-db/claim", Guard::AgentKey, "", h(&D::handleAgentRestoreToDBClaim)},
      {"POST /api/v1/agent/restore-to-db/{id}/complete", Guard::AgentKey, "", h(&D::handleAgentRestoreToDBComplete),
       ownLimit},
  };
}

}  // namespace pellomar::api
