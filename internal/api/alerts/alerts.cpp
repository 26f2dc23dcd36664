// The alerts feature's route table, its firing over the core, and the
// alert worker.
#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"

namespace pellomar::api {

AlertsRoutes::~AlertsRoutes() {
  workerStop_.cancel();
  if (worker_.joinable()) worker_.join();
}

RouteTable AlertsRoutes::routes() {
  using A = AlertsRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/alerts", Guard::Permission, "alerts.read", h(&A::handleAlertsPage)},
      {"POST /admin/alerts/channel/create", Guard::Permission, "alerts.write", h(&A::handleAlertChannelCreate)},
      {"POST /admin/alerts/channel/update", Guard::Permission, "alerts.write", h(&A::handleAlertChannelUpdate)},
      {"POST /admin/alerts/channel/delete", Guard::Permission, "alerts.write", h(&A::handleAlertChannelDelete)},
      {"POST /admin/alerts/channel/test", Guard::Permission, "alerts.write", h(&A::handleAlertChannelTest)},
      {"POST /admin/alerts/channel/test-draft", Guard::Permission, "alerts.write", h(&A::handleAlertChannelTestDraft)},
      {"POST /admin/alerts/rule/create", Guard::Permission, "alerts.write", h(&A::handleAlertRuleCreate)},
      {"POST /admin/alerts/rule/update", Guard::Permission, "alerts.write", h(&A::handleAlertRuleUpdate)},
      {"POST /admin/alerts/rule/delete", Guard::Permission, "alerts.write", h(&A::handleAlertRuleDelete)},
  };
}

Result<alertFiring> AlertsRoutes::firing() const {
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<const auth::SecretBox> box, core_.secretBox());
  // The core keeps the box for its lifetime, which outlasts every firing.
  return alertFiring(core_.svc().alerts(), *box, core_.egress(), core_.clock(), deliver_);
}

void AlertsRoutes::StartAlertWorker(Context ctx) {
  auto [wctx, cancel] = ctx.with_cancel();
  workerStop_ = cancel;
  base::PeriodicOptions opts;
  opts.first_delay = kAlertFirstPassDelay;
  opts.interval = kAlertPassInterval;
  worker_ = base::start_periodic(wctx, core_.clock(), opts, {}, [this, first = true](const Context& c) mutable {
    // Logged on every node: a standby shows it is alive, though its passes do nothing.
    if (first) log::printf("[alerts] initial evaluation");
    first = false;
    evaluateAllTenants(c);
  });
}

void AlertsRoutes::evaluateAllTenants(const Context& ctx) {
  if (!core_.isLeader()) return;
  auto f = firing();
  if (!f.ok()) {
    log::printf("[alerts] secret box: %v", f.error());
    return;
  }
  f->retryPendingDeliveries(ctx);
  f->cleanupExpiredCooldowns(ctx);
}

}  // namespace pellomar::api
