/*
 * Answers GET /metrics with one tenant's state in the Prometheus text format. handleMetrics takes
 * the tenant from the API token, reads each source into a metricsSources, narrows it to the
 * token's database scope and hands it to renderMetrics. That function queries no store and takes
 * the time from s.Now, so the ages in one scrape count to the same instant. The body is sent after
 * every read has succeeded; a failed read gives a 500 and no partial page.
 */
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/metrics/metrics_routes.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/backup_store.hpp"
#include "internal/authifadapter/inventory_store.hpp"
#include "internal/authifadapter/job_store.hpp"
#include "internal/authifadapter/metric_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace {

using authifadapter::kBackupCompletedMetric;
using authifadapter::kEnrollmentMetric;
using authifadapter::promLabels;

// Opens a metric and must come before its samples, once per name, because the format wants a
// metric's lines in one group. The help text is written unescaped, so it must not contain a
// backslash or a line break.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Labels follow the name directly, so they must arrive complete with their braces, as from
// promLabels, and the value must already be text.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

double unixSeconds(TimePoint t) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Writes the shortest digits that read back as the same double, with an exponent below 1e-4 and
// from 1e6 up. 86400 is first 8.64e+04, has exponent 4 and comes out as 86400; 1700000000 has
// exponent 9 and stays 1.7e+09.
std::string formatMetricFloat(double v) {
  // These must go first: to_chars writes them without an exponent, and the search for 'e' below
  // would find nothing.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is skipped: e+04 is read from 04, e-05
  // from the minus.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(s);
  // Overwrites buf, which s still points into, so s must not be used from here on. The exponent is
  // now between -4 and 5, which keeps the fixed form well within 64 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Rounds to the nearest second, halves away from zero: 90.4 gives 90 and 90.5 gives 91. The result
// is negative if from is later than to.
double roundedSecondsBetween(TimePoint from, TimePoint to) {
  return std::round(std::chrono::duration<double>(to - from).count());
}

std::string renderMetrics(const metricsSources& s) {
  std::string out;
  // A size estimate of two lines per database, recoverability row and agent. 10, 10 and 5 of them
  // reserve 256 + 160 * 50 = 8256 bytes; a longer text still grows as needed.
  out.reserve(256 + 160 * (s.Databases.size() * 2 + s.Recoverability.size() * 2 + s.Agents.size() * 2));

  constexpr std::string_view lastSuccess = "pellomar_backup_last_success_timestamp_seconds";
  family(out, lastSuccess, "gauge", "Unix timestamp of the last successful backup per database.");
  for (const auto& db : s.Databases) {
    // -1 marks a database without a successful backup, as 0 would read as a real time. The age
    // below uses the same mark.
    const double v = db.LastSuccessfulBackupAt ? unixSeconds(*db.LastSuccessfulBackupAt) : -1;
    sample(out, lastSuccess, promLabels({"database", db.Name, "engine", db.Engine}), formatMetricFloat(v));
  }
  constexpr std::string_view age = "pellomar_backup_age_seconds";
  family(out, age, "gauge", "Seconds since the last successful backup per database.");
  for (const auto& db : s.Databases) {
    const double v = db.LastSuccessfulBackupAt ? roundedSecondsBetween(*db.LastSuccessfulBackupAt, s.Now) : -1;
    sample(out, age, promLabels({"database", db.Name, "engine", db.Engine}), formatMetricFloat(v));
  }

  constexpr std::string_view drill = "pellomar_drill_last_ok";
  family(out, drill, "gauge", "Whether the last drill succeeded (1=ok, 0=failed, -1=never).");
  for (const auto& row : s.Recoverability) {
    sample(out, drill, promLabels({"database", row.DatabaseName}), !row.HasDrill ? "-1" : row.DrillOK ? "1" : "0");
  }
  constexpr std::string_view restore = "pellomar_restore_test_last_ok";
  family(out, restore, "gauge", "Whether the last restore-test succeeded (1=ok, 0=failed, -1=never).");
  for (const auto& row : s.Recoverability) {
    sample(out, restore, promLabels({"database", row.DatabaseName}),
           !row.HasRestoreTest  ? "-1"
           : row.RestoreSuccess ? "1"
                                : "0");
  }

  constexpr std::string_view online = "pellomar_agent_online";
  family(out, online, "gauge", "Whether the agent sent a heartbeat within the last 5 minutes (1=online, 0=offline).");
  for (const auto& a : s.Agents) {
    // A heartbeat exactly as old as the window still counts as online. The help text above states
    // the window in words and has to change along with the constant.
    const bool on = a.LastSeenAt && s.Now - *a.LastSeenAt <= kMetricsOnlineWindow;
    sample(out, online, promLabels({"agent_id", a.ID, "hostname", a.Hostname}), on ? "1" : "0");
  }
  constexpr std::string_view lag = "pellomar_agent_heartbeat_lag_seconds";
  family(out, lag, "gauge", "Seconds since the agent's last heartbeat (-1 = never).");
  for (const auto& a : s.Agents) {
    const double v = a.LastSeenAt ? roundedSecondsBetween(*a.LastSeenAt, s.Now) : -1;
    sample(out, lag, promLabels({"agent_id", a.ID}), formatMetricFloat(v));
  }

  constexpr std::string_view jobs = "pellomar_jobs";
  family(out, jobs, "gauge", "Number of recent jobs grouped by status.");
  // The map sorts by status, so the lines keep their order between scrapes. A status that no job
  // has gets no line.
  std::map<std::string, int64_t> byStatus;
  for (const auto& j : s.Jobs) ++byStatus[j.Status];
  for (const auto& [status, n] : byStatus) sample(out, jobs, promLabels({"status", status}), std::to_string(n));

  constexpr std::string_view alerts = "pellomar_alerts_undelivered";
  family(out, alerts, "gauge", "Number of recent alert firings that were not delivered, grouped by severity.");
  std::map<std::string, int64_t> bySeverity;
  for (const auto& h : s.Alerts) {
    if (!h.Delivered) ++bySeverity[h.Severity];
  }
  for (const auto& [severity, n] : bySeverity) {
    sample(out, alerts, promLabels({"severity", severity}), std::to_string(n));
  }
  // Adds a zero for each of these severities that had no undelivered alert, so their series do not
  // vanish between scrapes. Other severities appear just while they are counted.
  for (std::string_view severity : {"critical", "warning", "info"}) {
    if (!bySeverity.count(std::string(severity))) {
      sample(out, alerts, promLabels({"severity", std::string(severity)}), "0");
    }
  }

  family(out, kEnrollmentMetric, "counter", "Number of agent enrollments by result (success, invalid, expired, used).");
  for (std::string_view result : {"success", "invalid", "expired", "used"}) {
    const std::string labels = promLabels({"result", std::string(result)});
    int64_t v = 0;
    // Finds a counter by comparing the rendered label text, so the stored labels must be spelled
    // exactly as promLabels writes them. A counter not found is shown as 0.
    for (const auto& c : s.Counters) {
      if (c.Name == kEnrollmentMetric && c.Labels == labels) {
        v = c.Value;
        break;
      }
    }
    sample(out, kEnrollmentMetric, labels, std::to_string(v));
  }
  family(out, kBackupCompletedMetric, "counter", "Number of completed backups by engine and result (success, failed).");
  // The stored labels are written as they are. With no fixed list of engines here, a combination
  // that was never counted has no line.
  for (const auto& c : s.Counters) {
    if (c.Name == kBackupCompletedMetric) sample(out, kBackupCompletedMetric, c.Labels, std::to_string(c.Value));
  }

  if (s.HA != nullptr) {
    const std::string node = promLabels({"node_id", s.HA->NodeID()});
    family(out, "pellomar_ha_role", "gauge", "Whether this node is the HA leader (1=leader, 0=standby).");
    sample(out, "pellomar_ha_role", node, s.HA->IsLeader() ? "1" : "0");
    family(out, "pellomar_ha_failovers_total", "counter", "Number of leadership takeovers performed by this node.");
    sample(out, "pellomar_ha_failovers_total", node, std::to_string(s.HA->Failovers()));
  }
  return out;
}

RouteTable MetricsRoutes::routes() {
  // handleMetrics takes the tenant from the request's API token, so the route depends on this
  // guard.
  return {{"GET /metrics", Guard::APIToken, "system.read", handlerOf(this, &MetricsRoutes::handleMetrics)}};
}

void MetricsRoutes::handleMetrics(http::ResponseWriter& w, http::Request& r) {
  const platform::id::UUID tenant = apiTokenFromRequest(r).TenantID;
  const Context& ctx = r.context();
  const authifadapter::Service& svc = core_.svc();
  metricsSources s;
  s.Now = core_.clock().now();
  s.HA = core_.ha();

  // The first source that cannot be read ends the scrape.
  auto take = [&](std::string_view source, auto result, auto& into) {
    if (!result.ok()) {
      log::printf("[metrics] %s: %v", source, result.error());
      return false;
    }
    into = std::move(result).value();
    return true;
  };
  // The token's creator sees the series of the databases of its scope; the
  // job list narrows in the store, before it is cut to its newest.
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "metrics");
  // The && chain stops at the first failure, so the later queries are not run and a single source
  // is logged.
  const bool read =
      take("ListDatabases", svc.inventory().ListDatabases(ctx, tenant), s.Databases) &&
      take("GetRecoverabilityRows", svc.recoverability().GetRecoverabilityRows(ctx, tenant), s.Recoverability) &&
      take("ListAgents", svc.agents().ListAgents(ctx, tenant), s.Agents) &&
      take("ListRecentJobs", svc.jobs().ListRecentJobs(ctx, tenant, scope.nameRestriction()), s.Jobs) &&
      take("listAlertHistory", svc.alerts().listAlertHistory(ctx, tenant, 200), s.Alerts) &&
      take("ListMetricCounters", svc.metrics().ListMetricCounters(ctx, tenant), s.Counters);
  if (!read) {
    writeAPIErrorV1(w, 500, "Metriken konnten nicht geladen werden.");
    return;
  }
  // Must come before renderMetrics, which prints whatever it is given. Databases and
  // recoverability rows are matched by database id; the jobs were already narrowed by name in
  // their query.
  scope.keepAllowed(s.Databases, [](const auto& d) { return d.ID; });
  scope.keepAllowed(s.Recoverability, [](const auto& d) { return d.DatabaseID; });
  const std::string body = renderMetrics(s);
  w.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.set("Cache-Control", "no-store");
  w.write_header(200);
  (void)w.write(body);
}

}  // namespace pellomar::api
