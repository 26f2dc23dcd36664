// Automatic restore drills: the databases' opt-in and the scheduler that
// queues the due drills on the leading node.
#include <set>

#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/authifadapter/auto_drill_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {

namespace ad = authifadapter;
namespace text = platform::text;

// Chooses the databases due for an automatic restore drill, queues their drills and stores each
// database's setting. StartAutoDrillScheduler runs runAutoDrillCycle periodically; a cycle lists
// the candidates, lets chooseAutoDrills narrow them with AutoDrillDue, then triggers a drill and
// records an attempt for each choice. That recorded time is what the due rule compares with later.
// handleAutoDrillToggle checks the form, then the permission, then writes, and audits only a
// stored change.
bool AutoDrillDue(TimePoint now, int intervalDays, const std::optional<TimePoint>& lastAttempt) {
  if (intervalDays <= 0) intervalDays = ad::kAutoDrillDefaultInterval;
  if (!lastAttempt) return true;
  // Local calendar days keep the clock time: 10:00 plus 7 days is 10:00 again, even when the
  // change to winter time makes that 169 hours. The exact moment already counts as due.
  return now >= base::add_calendar_days_local(*lastAttempt, intervalDays);
}

std::vector<ad::AutoDrillCandidate> chooseAutoDrills(const std::vector<ad::AutoDrillCandidate>& candidates,
                                                     TimePoint now) {
  // An agent restores one drill at a time: a second one queued for it would
  // only wait, and could time out waiting.
  std::vector<ad::AutoDrillCandidate> out;
  // The tenant is part of the key because two tenants may use the same agent name. An empty
  // AgentID is a key like the others, so a tenant's databases without an agent share one place per
  // cycle.
  std::set<std::pair<UUID, std::string>> agents;
  for (const ad::AutoDrillCandidate& c : candidates) {
    if (out.size() >= kAutoDrillsPerCycle) break;
    if (c.AgentBusy || !AutoDrillDue(now, c.IntervalDays, c.LastAutoDrill)) continue;
    // Inserted only after the busy and due checks, so a database that is not due does not take its
    // agent's place from a later one that is.
    if (!agents.insert({c.TenantID, c.AgentID}).second) continue;
    out.push_back(c);
  }
  return out;
}

void JobsRoutes::StartAutoDrillScheduler(Context ctx) {
  base::PeriodicOptions opts;
  opts.first_delay = core_.cfg().AutoDrillFirstDelay;
  opts.interval = kAutoDrillInterval;
  auto [wctx, cancel] = ctx.with_cancel();
  autoDrillStop_ = cancel;
  // The callback captures this, so the routes object must outlive the loop.
  autoDrill_ = base::start_periodic(wctx, core_.clock(), opts, {}, [this](const Context& c) { runAutoDrillCycle(c); });
}

void JobsRoutes::runAutoDrillCycle(const Context& ctx) {
  // Asked on every cycle, so a node that becomes leader later starts queuing without a restart of
  // the scheduler.
  if (ctx.done() || !core_.isLeader()) return;
  auto& svc = core_.svc();
  auto candidates = svc.autoDrill().ListAutoDrillCandidates(ctx);
  if (!candidates.ok()) {
    log::printf("[auto-drill] list candidates: %v", candidates.error());
    return;
  }
  for (const ad::AutoDrillCandidate& c : chooseAutoDrills(*candidates, core_.clock().now())) {
    auto res = svc.jobTriggers().TriggerDrill(ctx, c.TenantID, c.DatabaseID, core_.cfg().StorageBasePath);
    if (!res.ok()) {
      // Only the log line differs here: a drill already in flight is recorded as an attempt as
      // well.
      if (is(res.error(), ad::ErrTriggerJobAlreadyQueued)) {
        log::printf("[auto-drill] db=%s tenant=%s: bereits in-flight, uebersprungen", c.DatabaseName, c.TenantID.str());
      } else {
        log::printf("[auto-drill] db=%s tenant=%s: trigger fehlgeschlagen: %v", c.DatabaseName, c.TenantID.str(),
                    res.error());
      }
    }
    // A failed trigger counts as an attempt too, so a database that cannot
    // be drilled is tried once per interval, not on every cycle.
    if (Status st = svc.autoDrill().RecordAutoDrillAttempt(ctx, c.DatabaseID); !st.ok()) {
      log::printf("[auto-drill] db=%s: attempt record: %v", c.DatabaseName, st.error());
    }
    if (res.ok()) {
      log::printf("[auto-drill] drill %s gestartet (db=%s tenant=%s, job=%s)", res->JobID.str(), res->DatabaseName,
                  c.TenantID.str(), res->JobType);
    }
  }
}

void JobsRoutes::handleAutoDrillToggle(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string dbText(r.form_value("database_id"));
  if (dbText.empty()) return http::write_text(w, 400, "Datenbank-ID fehlt.");
  auto db = UUID::parse(dbText);
  if (!db.ok()) return http::write_text(w, 400, "Ungültige Datenbank-ID.");
  // Every other value, and a missing field, switches the drills off: " ON " enables, "true" does
  // not.
  const bool enabled = text::ascii_lower(text::trim_space(r.form_value("auto_drill"))) == "on";
  int interval = ad::kAutoDrillDefaultInterval;
  const std::string intervalText(text::trim_space(r.form_value("interval_days")));
  // A blank interval stores the default and does not keep the interval set before.
  if (const std::string_view v = intervalText; !v.empty()) {
    auto n = text::parse_int64(v);
    // The range is checked on the 64-bit number, so the cast to int below cannot overflow.
    if (!n.ok() || *n < 1 || *n > ad::kAutoDrillMaxInterval) {
      return http::write_text(w, 400, "Ungültiges Intervall (1-3650 Tage).");
    }
    interval = static_cast<int>(*n);
  }
  if (!core_.mayActOnDatabase(r, *db, "auto-drill"))
    return http::write_text(w, 403, "Keine Berechtigung für diese Aktion.");
  // The tenant comes from the session, not from the form.
  if (Status st = core_.svc().autoDrill().SetAutoDrill(r.context(), s.TenantID, *db, enabled, interval); !st.ok()) {
    if (is(st.error(), ad::ErrDatabaseNotFound)) return http::write_text(w, 404, "Datenbank nicht gefunden.");
    log::printf("[auto-drill] SetAutoDrill(%s, enabled=%v, interval=%d): %v", db->str(), enabled, interval, st.error());
    return http::redirect(w, r, "/admin/recoverability?error=auto_drill", 303);
  }
  core_.auditAdmin(r, "database.auto_drill",
                   {{"database_id", db->str()}, {"enabled", enabled}, {"interval_days", interval}}, s);
  http::redirect(w, r, "/admin/recoverability?success=auto_drill", 303);
}

}  // namespace pellomar::api
