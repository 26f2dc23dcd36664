#include "internal/api/cockpit/cockpit_routes.hpp"

namespace pellomar::api {

RouteTable CockpitRoutes::routes() {
  using C = CockpitRoutes;
  auto h = [this](void (C::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/recoverability", Guard::Permission, "recoverability.read", h(&C::handleRecoverabilityPage)},
      {"GET /admin/dashboard/history.csv", Guard::Permission, "databases.read", h(&C::handleCockpitHistoryCSV)},
  };
}

}  // namespace pellomar::api
