// The retention feature's route table and the lifetime of its worker.
#include "internal/api/retention/retention_routes.hpp"

namespace pellomar::api {

// Binds the retention feature to the server core and maps its admin paths to handlers: the page
// needs retention.read, the three form posts retention.write. The worker is not started here but
// by StartRetentionPruneWorker, and the destructor ends it.
RetentionRoutes::RetentionRoutes(ServerCore& core, pitr::BasebackupStore basebackups)
    : core_(core), basebackups_(std::move(basebackups)) {}

RetentionRoutes::~RetentionRoutes() {
  // Cancel comes before join, or the join would wait on a worker that was never told to stop. A
  // worker that was not started is not joinable.
  workerStop_.cancel();
  if (worker_.joinable()) worker_.join();
}

RouteTable RetentionRoutes::routes() {
  using R = RetentionRoutes;
  // The handlers are bound to this object, which must therefore outlive the served routes.
  auto h = [this](void (R::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/retention", Guard::Permission, "retention.read", h(&R::handleRetentionPage)},
      {"POST /admin/retention/save", Guard::Permission, "retention.write", h(&R::handleRetentionSave)},
      {"POST /admin/retention/legal-hold", Guard::Permission, "retention.write", h(&R::handleRetentionLegalHold)},
      {"POST /admin/retention/prune", Guard::Permission, "retention.write", h(&R::handleRetentionPrune)},
  };
}

}  // namespace pellomar::api
