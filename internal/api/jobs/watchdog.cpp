// The job watchdog: ends jobs that stayed active longer than their kind
// allows, on the leading node, and asks the agent still running a claimed
// one to stop.
#include <set>

#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_watchdog_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"

namespace pellomar::api {

namespace ad = authifadapter;

// A claimed drill, restore or base backup gets half an hour more than the
// agent's own 6-hour limit, so the agent ends it first and reports why; an
// unclaimed one only waits for an agent. A backup, and a claimed base
// backup, get the limit their agent reports and the same grace
// (kWatchdogAgentGrace); the limits here hold for agents that report none,
// a backup's being the agent's default backup timeout (4 h) and the grace.
const std::vector<std::pair<std::string_view, Duration>>& watchdogTimeouts() {
  static const std::vector<std::pair<std::string_view, Duration>> t = {
      {"Backup-Now-Pending", base::kMinute * 15},
      {"Backup-Now", base::kHour * 6},
      {"Drill", base::kHour * 2},
      {"Claimed", base::kHour * 6 + base::kMinute * 30},
      {"PITR-Restore", base::kHour * 4},
      {"MySQL-PITR", base::kHour * 4},
      {"Basebackup", base::kHour * 8},
      {"Restore-to-DB", base::kHour * 2},
      {"Backup", base::kHour * 4 + base::kMinute * 30},
  };
  return t;
}

Duration watchdogTimeout(std::string_view key) {
  for (const auto& [k, d] : watchdogTimeouts()) {
    if (k == key) return d;
  }
  return base::kHour * 2;
}

void JobsRoutes::StartWatchdog(Context ctx) {
  base::PeriodicOptions opts;
  opts.first_delay = kWatchdogFirstPassDelay;
  opts.interval = kWatchdogPassInterval;
  auto [wctx, cancel] = ctx.with_cancel();
  watchdogStop_ = cancel;
  // Leadership is asked inside the pass, so a standby stays silent.
  watchdog_ = base::start_periodic(wctx, core_.clock(), opts, {}, [this](const Context& c) { runWatchdogCheck(c); });
}

void JobsRoutes::runWatchdogCheck(const Context& ctx) {
  if (ctx.done() || !core_.isLeader()) return;
  const TimePoint now = core_.clock().now();
  std::vector<UUID> tenants;
  for (const ad::watchdogSweep& s : ad::watchdogSweeps()) {
    const TimePoint cutoff = now - watchdogTimeout(s.Entry);
    if (s.Expire) {
      expireUpdate(ctx, s, cutoff);
      continue;
    }
    std::vector<UUID> ended = timeoutUpdate(ctx, s, cutoff, now - kWatchdogAgentGrace);
    if (s.Alert) tenants.insert(tenants.end(), ended.begin(), ended.end());
  }
  if (!tenants.empty()) fireJobTimeoutAlerts(ctx, tenants);
  // A table-level restore has no time-out of its own; one whose agent went
  // silent after its claim ends when the agent's limit and a grace are over.
  if (auto reaped = tablePITR_.ReapStaleJobs(ctx, tablepitr::kStaleClaimAge); !reaped.ok()) {
    log::printf("[watchdog] %v", reaped.error());
  } else if (*reaped > 0) {
    log::printf("[watchdog] failed %d stale table-pitr job(s)", *reaped);
  }
  auto removed = core_.svc().jobWatchdog().DeleteStaleJobControls(ctx, now - kStaleJobControlAge);
  if (!removed.ok()) {
    log::printf("[watchdog] %v", removed.error());
  } else if (*removed > 0) {
    log::printf("[watchdog] removed %d stale job control(s)", *removed);
  }
}

std::vector<UUID> JobsRoutes::timeoutUpdate(const Context& ctx, const ad::watchdogSweep& s, TimePoint cutoff,
                                            TimePoint agentCutoff) {
  return sweep(ctx, s, cutoff, agentCutoff);
}

void JobsRoutes::expireUpdate(const Context& ctx, const ad::watchdogSweep& s, TimePoint cutoff) {
  sweep(ctx, s, cutoff, cutoff);
}

std::vector<UUID> JobsRoutes::sweep(const Context& ctx, const ad::watchdogSweep& s, TimePoint cutoff,
                                    TimePoint agentCutoff) {
  const char* verb = s.Expire ? "expire" : "timeout";
  std::vector<UUID> tenants;
  auto rows = core_.svc().jobWatchdog().Sweep(ctx, s, cutoff, agentCutoff);
  if (!rows.ok()) {
    log::printf("[watchdog] %s %s: %v", s.Label, verb, rows.error());
    return tenants;
  }
  for (const ad::SweptJob& j : *rows) {
    if (j.ScanError) {
      log::printf("[watchdog] %s scan: %v", s.Label, *j.ScanError);
      continue;
    }
    log::printf("[watchdog] %s job %s (db=%s tenant=%s) %s", s.Label, j.JobID, j.Database, j.TenantID,
                s.Expire ? "expired" : "timed out");
    auto tenant = UUID::parse(j.TenantID);
    if (!tenant.ok()) {
      log::printf("[watchdog] %s audit tenant parse %q: %v", s.Label, j.TenantID, tenant.error());
      continue;
    }
    if (!s.CancelType.empty()) {
      // The agent learns of the cancel with its next heartbeat and stops;
      // its late report then finds the job no longer running.
      if (auto job = UUID::parse(j.JobID); job.ok()) {
        if (Status st = core_.svc().jobControls().UpsertJobControl(ctx, *tenant, s.CancelType, *job, true, false, "");
            !st.ok()) {
          log::printf("[watchdog] %s cancel control for %s: %v", s.Label, j.JobID, st.error());
        }
      }
    }
    if (!s.Expire) tenants.push_back(*tenant);
  }
  return tenants;
}

void JobsRoutes::fireJobTimeoutAlerts(const Context& ctx, const std::vector<UUID>& tenants) {
  std::set<UUID> seen;
  for (const UUID& tenant : tenants) {
    if (!seen.insert(tenant).second) continue;
    auto rules = alerting_.listAlertRules(ctx, tenant);
    if (!rules.ok()) {
      log::printf("[watchdog] listAlertRules(%s): %v", tenant.str(), rules.error());
      continue;
    }
    for (const ad::alertRule& rule : *rules) {
      if (rule.Enabled && rule.RuleType == "job_timed_out" && alerting_.evaluateJobTimedOut) {
        alerting_.evaluateJobTimedOut(ctx, tenant, rule);
      }
    }
  }
}

}  // namespace pellomar::api
