// MetricsRoutes: GET /metrics, one tenant's state in the Prometheus text
// format 0.0.4 for a scraper holding an API token with system.read.
//
// Almost every value is computed at scrape time from the inventory (the
// databases, their recoverability evidence, agents, recent jobs and alert
// history) and, with HA, from the election; the two counters come from
// `metric_counters`, which stay monotonic when retention deletes the rows
// they counted. Every source is read afresh, nothing is cached. A source
// that cannot be read fails the whole scrape with 500: a partial answer
// would read to Prometheus as vanished series and, for the counters, as a
// reset.
//
// One per Server; it holds only its core, so it is safe to use from the
// HTTP server's threads at once.
#pragma once

#include <string>
#include <vector>

#include "internal/api/core/ha_state.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/metric_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"

namespace pellomar::api {

// A value in the exposition format's float layout: the shortest decimal
// that reads back to the same double, in exponent form ("1.7e+09", at
// least two exponent digits) when the decimal exponent is below -4 or at
// least 6; "NaN", "+Inf", "-Inf".
std::string formatMetricFloat(double v);

// Whole seconds from `from` to `to`, halves away from zero.
double roundedSecondsBetween(TimePoint from, TimePoint to);

// An agent counts as online here while its last heartbeat is at most this
// old; the pages' stricter window is the inventory's.
inline constexpr auto kMetricsOnlineWindow = std::chrono::seconds(300);

// Everything one scrape writes, read before the first byte.
struct metricsSources {
  TimePoint Now{};
  std::vector<authifadapter::DatabaseRow> Databases;
  std::vector<authifadapter::RecoverabilityRow> Recoverability;
  std::vector<authifadapter::Agent> Agents;
  std::vector<authifadapter::JobEntry> Jobs;
  std::vector<authifadapter::alertHistoryEntry> Alerts;
  std::vector<authifadapter::MetricCounter> Counters;
  const haState* HA = nullptr;  // null without an election
};

// The whole exposition text of one scrape.
std::string renderMetrics(const metricsSources& s);

class MetricsRoutes {
 public:
  explicit MetricsRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  void handleMetrics(http::ResponseWriter& w, http::Request& r);

 private:
  ServerCore& core_;
};

}  // namespace pellomar::api
