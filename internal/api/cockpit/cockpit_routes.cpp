/*
 * Ties each cockpit path to its handler method, together with the guard and permission name it is
 * registered under; the two pages that need just a session carry an empty permission.
 */
#include "internal/api/cockpit/cockpit_routes.hpp"

namespace pellomar::api {

RouteTable CockpitRoutes::routes() {
  using C = CockpitRoutes;
  // Takes a pointer to member, so a handler with any other signature does not compile into the
  // table.
  auto h = [this](void (C::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/dashboard", Guard::Session, "", h(&C::handleCockpit)},
      {"POST /admin/dashboard/backup-now", Guard::Permission, "jobs.trigger", h(&C::handleCockpitBackupNow)},
      {"POST /admin/dashboard/retry", Guard::Permission, "jobs.manage", h(&C::handleCockpitRetry)},
      {"POST /admin/dashboard/backup-now-bulk", Guard::Permission, "jobs.trigger", h(&C::handleCockpitBackupNowBulk)},
      {"GET /admin/status-strip", Guard::Session, "", h(&C::handleStatusStrip)},
      {"GET /admin/recoverability", Guard::Permission, "recoverability.read", h(&C::handleRecoverabilityPage)},
      {"GET /admin/dashboard/history.csv", Guard::Permission, "databases.read", h(&C::handleCockpitHistoryCSV)},
  };
}

}  // namespace pellomar::api
