#include "internal/api/core/backup_download.hpp"
#include "internal/api/downloads/downloads_routes.hpp"

namespace pellomar::api {

RouteTable DownloadRoutes::routes() {
  using D = DownloadRoutes;
  auto h = [this](void (D::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // Artifacts of many gigabytes: no whole-request deadlines, only an
  // inactivity limit.
  const http::RouteOptions download{.inactivity_timeout = kBackupDownloadInactivity};
  return {
      {"GET /admin/backups/{id}/download", Guard::Permission, "backup.download", h(&D::handleBackupDownload), download},
  };
}

}  // namespace pellomar::api
