// AlertsRoutes: the alerts feature over the ServerCore — the page where
// operators keep a tenant's channels and rules and read the history, its
// forms (channel create, update, delete, test through a stored channel and
// test of a channel being filled in; rule create, update, delete), and the
// alert worker: on every pass it hands each enabled rule of every tenant
// to the evaluator of its type, which fires per object found (firing
// decides about cooldowns and retries), then drives the retry queue and
// the cooldown clean-up. Evaluators log their failures and return nothing.
//
// One per Server, built by NewServer. Every state of alerting is in the
// database; the object holds its core and the worker's thread, so it is
// safe to use from the HTTP server's threads and the worker at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/anomaly/anomaly.hpp"
#include "internal/api/alerts/firing.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/alert_eval_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/anomaly_store.hpp"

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

// The worker's first pass comes AlertWorkerFirstDelay of the configuration
// after its start, the later ones on a grid of AlertWorkerInterval counted
// from the start.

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

  // The evaluator of the rules of type storage_forecast_full, which the
  // capacity forecast owns; set once before the worker starts. Without it
  // such rules are skipped.
  using ruleEvaluator = std::function<void(const Context&, const platform::id::UUID&, const alertRule&)>;
  void setStorageForecastEvaluator(ruleEvaluator e) { storageForecast_ = std::move(e); }

  // Starts the worker and returns at once: "[alerts] initial evaluation"
  // and a pass the configured first delay after the start, then a pass on
  // every tick of the configured interval, until `ctx` ends or the object
  // is destroyed.
  void StartAlertWorker(Context ctx);
  // One pass: nothing on an HA standby; else the rules of every tenant,
  // then the due retries of all tenants and the clean-up of ended
  // cooldowns.
  void evaluateAllTenants(const Context& ctx);
  // Every enabled rule of the tenant, in creation order.
  void evaluateAlertRules(const Context& ctx, const platform::id::UUID& tenant);

  // The evaluators, one per rule type. Those with a time window read the
  // rows after alertWindowStart of the rule's mark (evaluated_until) and
  // the database time, and move the mark to that time when none of their
  // queries failed.
  void evaluateBackupFailed(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateBackupOverdue(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateDrillFailed(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluatePITRFailed(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateJobTimedOut(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateAgentOffline(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateWormLockSkipped(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateRPOTargetBreached(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateRTOTargetBreached(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  void evaluateCoverageLoss(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  // Fires per job of `source` after `since` with the job-failure message
  // under "<kind>:<id>"; false when the query failed ("[alerts]
  // <kind>_failed query: %v").
  bool evaluateJobFailed(const Context& ctx, std::string_view kind, authifadapter::alertJobSource source,
                         const platform::id::UUID& tenant, const alertRule& rule, TimePoint since);

  // Anomaly detection on the backup streams of the tenant's watched
  // databases: each new finding is recorded once; a data point with new
  // findings puts its database under legal hold, is audited
  // ("backup_anomaly_detected") and fires the rule under "anomaly:<id>".
  void evaluateBackupAnomaly(const Context& ctx, const platform::id::UUID& tenant, alertRule rule);
  // The findings of the four series of one database (backup size, row
  // count, table count, hourly log volume, in this order).
  std::vector<anomaly::Finding> detectDatabaseAnomalies(const Context& ctx, std::string_view engine, int windowDays,
                                                        double factor, const platform::id::UUID& tenant,
                                                        const platform::id::UUID& database);
  // The "wal_hourly" series; empty (and logged) when the query fails.
  std::vector<anomaly::Metric> hourlyLogVolume(const Context& ctx, std::string_view engine, int windowDays,
                                               const platform::id::UUID& tenant, const platform::id::UUID& database);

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

  // fireIfNotCooling through firing(); a secret box that cannot be read is
  // logged and fires nothing.
  void fire(const Context& ctx, const platform::id::UUID& tenant, const alertRule& rule, std::string_view objectRef,
            std::string_view objectText, std::string_view message) const;
  // Runs `read` over the rule's window and moves its mark when `read`
  // reports that none of its queries failed.
  void evaluateWindowed(const Context& ctx, const platform::id::UUID& tenant, const alertRule& rule,
                        const std::function<bool(TimePoint since)>& read);

  const authifadapter::AlertEvalStore& evalStore() const { return core_.svc().alertEval(); }
  const authifadapter::AnomalyStore& anomalyStore() const { return core_.svc().anomalies(); }

  ServerCore& core_;
  alertFiring::deliverFn deliver_;
  ruleEvaluator storageForecast_;
  Canceler workerStop_;
  std::jthread worker_;
};

}  // namespace pellomar::api
