// AlertsRoutes: the alerts feature over the ServerCore — the page where
// operators keep a tenant's channels and rules and read the history, its
// forms (channel create, update, delete, test through a stored channel and
// test of a channel being filled in; rule create, update, delete), and the
// alert worker that drives the retry queue and the cooldown clean-up.
//
// One per Server, built by NewServer. Every state of alerting is in the
// database; the object holds its core and the worker's thread, so it is
// safe to use from the HTTP server's threads and the worker at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/alerts/firing.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"

namespace pellomar::api {

// The text of a `success` code of the page in `locale`; empty for an
// unknown code.
std::string alertSuccessText(std::string_view locale, std::string_view code);
// The text of an `error` code of the page in `locale`; "Unbekannter
// Fehler." for an unknown one.
std::string alertErrorText(std::string_view locale, std::string_view code);
// The tone and label of a history row's delivery state.
std::pair<std::string, std::string> alertDeliveryMarking(std::string_view locale,
                                                         const authifadapter::alertHistoryEntry& h);

// The worker's first pass comes this long after its start, the later ones
// on a grid of kAlertPassInterval counted from the start.
inline constexpr Duration kAlertFirstPassDelay = base::kMinute;
inline constexpr Duration kAlertPassInterval = base::kMinute * 2;

class AlertsRoutes {
 public:
  explicit AlertsRoutes(ServerCore& core) : core_(core) {}
  // Joins the worker.
  ~AlertsRoutes();
  AlertsRoutes(const AlertsRoutes&) = delete;
  AlertsRoutes& operator=(const AlertsRoutes&) = delete;

  RouteTable routes();

  // Firing over the core's store, secret box, egress guard and clock; the
  // delivery seam when one is set. Fails only when the secret box cannot
  // be read.
  Result<alertFiring> firing() const;
  // Tests replace the network with `d` before serving or starting the
  // worker.
  void setDeliver(alertFiring::deliverFn d) { deliver_ = std::move(d); }

  // Starts the worker and returns at once: "[alerts] initial evaluation"
  // and a pass kAlertFirstPassDelay after the start, then a pass on every
  // tick of kAlertPassInterval, until `ctx` ends or the object is
  // destroyed.
  void StartAlertWorker(Context ctx);
  // One pass: nothing on an HA standby; else the due retries of all
  // tenants, then the clean-up of ended cooldowns.
  void evaluateAllTenants(const Context& ctx);

  void handleAlertsPage(http::ResponseWriter& w, http::Request& r);
  void handleAlertChannelCreate(http::ResponseWriter& w, http::Request& r);
  void handleAlertChannelUpdate(http::ResponseWriter& w, http::Request& r);
  void handleAlertChannelDelete(http::ResponseWriter& w, http::Request& r);
  void handleAlertChannelTest(http::ResponseWriter& w, http::Request& r);
  void handleAlertChannelTestDraft(http::ResponseWriter& w, http::Request& r);
  void handleAlertRuleCreate(http::ResponseWriter& w, http::Request& r);
  void handleAlertRuleUpdate(http::ResponseWriter& w, http::Request& r);
  void handleAlertRuleDelete(http::ResponseWriter& w, http::Request& r);

 private:
  // The page with `error` (a code) and, for a failed test, its text.
  void renderAlertsPage(http::ResponseWriter& w, http::Request& r, std::string_view success, std::string_view error,
                        std::string_view testErr);

  ServerCore& core_;
  alertFiring::deliverFn deliver_;
  Canceler workerStop_;
  std::jthread worker_;
};

}  // namespace pellomar::api
