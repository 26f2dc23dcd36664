// The alerts feature's route table, its firing over the core, and the
// alert worker with the rule evaluators.
#include <map>

#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/alerts/rules.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_eval_store.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/base/periodic.hpp"

namespace pellomar::api {

using authifadapter::alertJobRow;
using authifadapter::alertJobSource;
using platform::id::UUID;

// The worker's callback uses this object, so the thread must have ended before the members go.
// Cancelling comes first, as join would otherwise wait for a loop that nobody stops. If the worker
// was never started, there is nothing to join.
AlertsRoutes::~AlertsRoutes() {
  workerStop_.cancel();
  if (worker_.joinable()) worker_.join();
}

// Viewing the page needs alerts.read; each route that changes or tests something needs
// alerts.write. A new route belongs in this table with its permission, and h binds the handler to
// this object, which must therefore outlive the table.
RouteTable AlertsRoutes::routes() {
  using A = AlertsRoutes;
  auto h = [this](void (A::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/alerts", Guard::Permission, "alerts.read", h(&A::handleAlertsPage)},
      {"POST /admin/alerts/channel/create", Guard::Permission, "alerts.write", h(&A::handleAlertChannelCreate)},
      {"POST /admin/alerts/channel/update", Guard::Permission, "alerts.write", h(&A::handleAlertChannelUpdate)},
      {"POST /admin/alerts/channel/delete", Guard::Permission, "alerts.write", h(&A::handleAlertChannelDelete)},
      {"POST /admin/alerts/channel/test", Guard::Permission, "alerts.write", h(&A::handleAlertChannelTest)},
      {"POST /admin/alerts/channel/test-draft",
       Guard::Permission,
       "alerts.write",
       h(&A::handleAlertChannelTestDraft),
       {},
       {},
       csrfInHandler("the page's script reads a JSON answer, for a form that does not parse too; the token may "
                     "come in the X-CSRF-Token header")},
      {"POST /admin/alerts/rule/create", Guard::Permission, "alerts.write", h(&A::handleAlertRuleCreate)},
      {"POST /admin/alerts/rule/update", Guard::Permission, "alerts.write", h(&A::handleAlertRuleUpdate)},
      {"POST /admin/alerts/rule/delete", Guard::Permission, "alerts.write", h(&A::handleAlertRuleDelete)},
  };
}

// Built anew for each use, so it takes the deliver_ set at that moment. It fails only if the core
// cannot provide the secret box.
Result<alertFiring> AlertsRoutes::firing() const {
  PLM_ASSIGN_OR_RETURN(std::shared_ptr<const auth::SecretBox> box, core_.secretBox());
  // The core keeps the box for its lifetime, which outlasts every firing.
  return alertFiring(core_.svc().alerts(), *box, core_.egress(), core_.clock(), deliver_);
}

// The way from an evaluator to a message. It returns nothing: without a secret box it logs and
// sends nothing, and the evaluator goes on with its next row. objectRef carries a prefix for the
// kind of object, so that IDs from different tables stay apart.
void AlertsRoutes::fire(const Context& ctx, const UUID& tenant, const alertRule& rule, std::string_view objectRef,
                        std::string_view objectText, std::string_view message) const {
  auto f = firing();
  if (!f.ok()) {
    log::printf("[alerts] secret box: %v", f.error());
    return;
  }
  f->fireIfNotCooling(ctx, tenant, rule, objectRef, objectText, message);
}

void AlertsRoutes::StartAlertWorker(Context ctx) {
  // The worker gets its own cancellable context, so the destructor can stop it even while the
  // caller's context lives on.
  auto [wctx, cancel] = ctx.with_cancel();
  workerStop_ = cancel;
  base::PeriodicOptions opts;
  opts.first_delay = core_.cfg().AlertWorkerFirstDelay;
  opts.interval = core_.cfg().AlertWorkerInterval;
  // The lambda is mutable because first lives in its capture and has to keep its value from one
  // pass to the next.
  worker_ = base::start_periodic(wctx, core_.clock(), opts, {}, [this, first = true](const Context& c) mutable {
    // Logged on every node: a standby shows it is alive, though its passes do nothing.
    if (first) log::printf("[alerts] initial evaluation");
    first = false;
    evaluateAllTenants(c);
  });
}

// One pass of the worker: first the rules of every tenant, then the deliveries still pending, then
// the expired cooldowns. A failed tenant list ends the whole pass, while an error inside one
// tenant's rules leaves the other tenants untouched.
void AlertsRoutes::evaluateAllTenants(const Context& ctx) {
  // Asked again on each pass, so a node that becomes leader starts evaluating without a restart.
  if (!core_.isLeader()) return;
  auto tenants = evalStore().listTenantIDs(ctx);
  if (!tenants.ok()) {
    log::printf("[alerts] list tenants: %v", tenants.error());
    return;
  }
  for (const UUID& tenant : *tenants) evaluateAlertRules(ctx, tenant);
  auto f = firing();
  if (!f.ok()) {
    log::printf("[alerts] secret box: %v", f.error());
    return;
  }
  f->retryPendingDeliveries(ctx);
  f->cleanupExpiredCooldowns(ctx);
}

// Looks up the evaluator by the rule's type and runs the enabled rules one after the other. A type
// that has no evaluator is passed over without a log line.
void AlertsRoutes::evaluateAlertRules(const Context& ctx, const UUID& tenant) {
  auto rules = core_.svc().alerts().listAlertRules(ctx, tenant);
  if (!rules.ok()) {
    log::printf("[alerts] listAlertRules(%s): %v", tenant.str(), rules.error());
    return;
  }
  using Eval = void (AlertsRoutes::*)(const Context&, const UUID&, alertRule);
  // The keys are views of string literals, which live as long as the static map. A new evaluator
  // with this signature needs only an entry here.
  static const std::map<std::string_view, Eval> dispatch = {
      {"pitr_failed", &AlertsRoutes::evaluatePITRFailed},
      {"drill_failed", &AlertsRoutes::evaluateDrillFailed},
      {"coverage_loss", &AlertsRoutes::evaluateCoverageLoss},
      {"job_timed_out", &AlertsRoutes::evaluateJobTimedOut},
      {"agent_offline", &AlertsRoutes::evaluateAgentOffline},
      {"backup_failed", &AlertsRoutes::evaluateBackupFailed},
      {"backup_anomaly", &AlertsRoutes::evaluateBackupAnomaly},
      {"backup_overdue", &AlertsRoutes::evaluateBackupOverdue},
      {"worm_lock_skipped", &AlertsRoutes::evaluateWormLockSkipped},
      {"rpo_target_breached", &AlertsRoutes::evaluateRPOTargetBreached},
      {"rto_target_breached", &AlertsRoutes::evaluateRTOTargetBreached},
  };
  for (const alertRule& rule : *rules) {
    if (!rule.Enabled) continue;
    // Handled apart from the map because evaluateJobFailed also needs the kind, the source and the
    // start of the window.
    if (rule.RuleType == "restore_to_db_failed") {
      evaluateWindowed(ctx, tenant, rule, [&](TimePoint since) {
        return evaluateJobFailed(ctx, "restore-to-db", alertJobSource::RestoreToDBFailed, tenant, rule, since);
      });
    } else if (rule.RuleType == "storage_forecast_full") {
      // The forecast is a callback that may be unset; in that case the rule does nothing.
      if (storageForecast_) storageForecast_(ctx, tenant, rule);
    } else if (auto it = dispatch.find(rule.RuleType); it != dispatch.end()) {
      (this->*(it->second))(ctx, tenant, rule);
    }
  }
}

// Runs read over the time since the rule was last evaluated and moves the mark forward only if
// read succeeds. read must therefore return false whenever one of its queries failed, and must
// cope with rows it has already seen, because a failed span is read again. It suits rules about
// events; rules about a present state need no mark.
void AlertsRoutes::evaluateWindowed(const Context& ctx, const UUID& tenant, const alertRule& rule,
                                    const std::function<bool(TimePoint since)>& read) {
  const auto store = evalStore();
  // The time is taken before the rows are read and becomes the new mark. If it is 10:00 and
  // reading lasts until 10:02, a job that fails at 10:01 still falls into the next window. The
  // database's clock is used, so marks do not depend on which node runs the pass.
  auto now = store.databaseNow(ctx);
  if (!now.ok()) {
    log::printf("[alerts] %s query: %v", rule.RuleType, now.error());
    return;
  }
  auto mark = store.ruleEvaluatedUntil(ctx, tenant, rule.ID);
  if (!mark.ok()) {
    log::printf("[alerts] %s query: %v", rule.RuleType, mark.error());
    return;
  }
  if (!read(alertWindowStart(*mark, *now))) return;  // the span is read again next time
  // If saving fails the old mark stays, so the next pass covers the same span once more.
  if (Status st = store.setRuleEvaluatedUntil(ctx, tenant, rule.ID, *now); !st.ok()) {
    log::printf("[alerts] %s evaluated_until: %v", rule.RuleType, st.error());
  }
}

// Raises one alert for each job of one source since the given time. False means the query failed;
// finding no jobs is a success, so the caller may move its mark.
bool AlertsRoutes::evaluateJobFailed(const Context& ctx, std::string_view kind, alertJobSource source,
                                     const UUID& tenant, const alertRule& rule, TimePoint since) {
  auto jobs = evalStore().jobsSince(ctx, source, tenant, since);
  if (!jobs.ok()) {
    log::printf("[alerts] %s_failed query: %v", kind, jobs.error());
    return false;
  }
  const std::string_view label = ruleLabel(rule.RuleType);
  for (const alertJobRow& j : *jobs) {
    // The kind becomes the prefix of the object reference: kind "pitr" with ID 7 gives "pitr:7".
    fire(ctx, tenant, rule, std::string(kind) + ":" + j.ID, j.Name, jobFailureMessage(label, j));
  }
  return true;
}

// The three sources share one mark, so they succeed or are read again together.
void AlertsRoutes::evaluateBackupFailed(const Context& ctx, const UUID& tenant, alertRule rule) {
  // On-demand requests, scheduled runs and base backups each fail on their
  // own table, so each has its own object and wording.
  struct source {
    alertJobSource table;
    const char* prefix;
    const char* format;
  };
  // Each format must take exactly three strings in this order: the name, the short ID and the
  // time.
  static constexpr source sources[] = {
      {alertJobSource::BackupRequestFailed, "backup:", "Backup fehlgeschlagen: %s (Request %s, %s)"},
      {alertJobSource::BackupRunFailed, "backup-run:", "Backup fehlgeschlagen: %s (Backup %s, %s)"},
      {alertJobSource::BasebackupFailed, "basebackup:", "Basebackup fehlgeschlagen: %s (Job %s, %s)"},
  };
  evaluateWindowed(ctx, tenant, rule, [&](TimePoint since) {
    bool ok = true;
    for (const source& s : sources) {
      auto jobs = evalStore().jobsSince(ctx, s.table, tenant, since);
      if (!jobs.ok()) {
        log::printf("[alerts] backup_failed query: %v", jobs.error());
        ok = false;
        // Goes on with the other tables, so their alerts are not held up by one failed query; ok
        // stays false and keeps the mark where it is.
        continue;
      }
      for (const alertJobRow& j : *jobs) {
        fire(ctx, tenant, rule, s.prefix + j.ID, j.Name, strf(s.format, j.Name, shortID(j.ID), clockText(j.At)));
      }
    }
    return ok;
  });
}

// Works like evaluateJobFailed but words the message itself, with the drill's short ID and time.
void AlertsRoutes::evaluateDrillFailed(const Context& ctx, const UUID& tenant, alertRule rule) {
  evaluateWindowed(ctx, tenant, rule, [&](TimePoint since) {
    auto drills = evalStore().jobsSince(ctx, alertJobSource::DrillFailed, tenant, since);
    if (!drills.ok()) {
      log::printf("[alerts] drill_failed query: %v", drills.error());
      return false;
    }
    for (const alertJobRow& d : *drills) {
      fire(ctx, tenant, rule, "drill:" + d.ID, d.Name,
           strf("Restore-Drill fehlgeschlagen: %s (Drill %s, %s)", d.Name, shortID(d.ID), clockText(d.At)));
    }
    return true;
  });
}

void AlertsRoutes::evaluatePITRFailed(const Context& ctx, const UUID& tenant, alertRule rule) {
  evaluateWindowed(ctx, tenant, rule, [&](TimePoint since) {
    // Both results are stored before they are combined. Written as one && expression, a failed
    // first query would skip the MySQL jobs.
    const bool pg = evaluateJobFailed(ctx, "pitr", alertJobSource::PITRFailed, tenant, rule, since);
    const bool mysql = evaluateJobFailed(ctx, "pitr", alertJobSource::MySQLPITRFailed, tenant, rule, since);
    return pg && mysql;
  });
}

// Reads the timed-out jobs of each kind under one rule and one mark. The kind goes into the object
// reference and into the log line of a failed query.
void AlertsRoutes::evaluateJobTimedOut(const Context& ctx, const UUID& tenant, alertRule rule) {
  static constexpr std::pair<const char*, alertJobSource> kinds[] = {
      {"backup", alertJobSource::BackupRequestTimedOut},
      {"drill", alertJobSource::DrillTimedOut},
      {"pitr", alertJobSource::PITRTimedOut},
      {"mysql-pitr", alertJobSource::MySQLPITRTimedOut},
      {"restore-to-db", alertJobSource::RestoreToDBTimedOut},
      {"basebackup", alertJobSource::BasebackupTimedOut},
  };
  evaluateWindowed(ctx, tenant, rule, [&](TimePoint since) {
    bool ok = true;
    // The call stands left of && on purpose: with ok first, one failed kind would keep the
    // remaining kinds from being read in this pass.
    for (const auto& [kind, source] : kinds) ok = evaluateJobFailed(ctx, kind, source, tenant, rule, since) && ok;
    return ok;
  });
}

// Looks at the present state, so it has no window: an agent that stays silent is handed to fire on
// each pass, and the cooldown check there decides whether a message goes out.
void AlertsRoutes::evaluateAgentOffline(const Context& ctx, const UUID& tenant, alertRule rule) {
  const auto store = evalStore();
  // A threshold of zero or less means 15 minutes. With 30 and a database time of 10:00, the agents
  // are asked for with a limit of 09:30.
  const int minutes = rule.ThresholdMinutes > 0 ? rule.ThresholdMinutes : 15;
  auto now = store.databaseNow(ctx);
  if (!now.ok()) {
    log::printf("[alerts] agent_offline query: %v", now.error());
    return;
  }
  auto agents = store.silentAgents(ctx, tenant, *now - base::kMinute * minutes);
  if (!agents.ok()) {
    log::printf("[alerts] agent_offline query: %v", agents.error());
    return;
  }
  for (const auto& a : *agents) fire(ctx, tenant, rule, "agent:" + a.ID, a.Name, agentOfflineMessage(a));
}

// The query only names candidates; backupOverdueMessage decides for each one and returns no
// message if it is not overdue. All candidates of a pass are measured against the same now.
void AlertsRoutes::evaluateBackupOverdue(const Context& ctx, const UUID& tenant, alertRule rule) {
  const TimePoint now = core_.clock().now();
  auto dbs = evalStore().overdueCandidates(ctx, tenant);
  if (!dbs.ok()) {
    log::printf("[alerts] backup_overdue query: %v", dbs.error());
    return;
  }
  for (const auto& db : *dbs) {
    if (auto message = backupOverdueMessage(db, now))
      fire(ctx, tenant, rule, "backup-overdue:" + db.ID, db.Name, *message);
  }
}

// Joins two checks under one mark. The first reports databases with a lock but no retention, a
// state it finds again on each pass; the second reports prunes skipped since the mark.
void AlertsRoutes::evaluateWormLockSkipped(const Context& ctx, const UUID& tenant, alertRule rule) {
  const auto store = evalStore();
  evaluateWindowed(ctx, tenant, rule, [&](TimePoint since) {
    auto dbs = store.wormLockDatabases(ctx, tenant);
    if (!dbs.ok()) {
      log::printf("[alerts] worm_lock_skipped query: %v", dbs.error());
      // Returning here skips the prune query too. The mark does not move, so those skips are still
      // found next time.
      return false;
    }
    for (const auto& db : *dbs) {
      fire(ctx, tenant, rule, "worm-lock:" + db.ID, db.Name,
           strf("WORM ohne Retention: %s — S3 Object Lock aktiv, aber retention_days=0 (Backups ohne Immutability)",
                db.Name));
    }
    auto skips = store.wormPruneSkips(ctx, tenant, since);
    if (!skips.ok()) {
      log::printf("[alerts] worm_lock_skipped prune query: %v", skips.error());
      return false;
    }
    for (const auto& s : *skips) {
      // Without a backup ID the reference would be the bare prefix, and different skips would look
      // like the same object.
      if (s.BackupID.empty()) continue;
      // The object text is the database's ID here, not a name as in the check above.
      fire(ctx, tenant, rule, "worm-prune:" + s.BackupID, s.DatabaseID,
           strf("Prune übersprungen: Backup %s konnte nicht gelöscht werden (S3 Object Lock, Grund %s)",
                shortID(s.BackupID), s.Reason));
    }
    return true;
  });
}

// Judges the present compliance rows, so a breach is handed to fire on each pass for as long as
// its status is "red". Other statuses raise nothing.
void AlertsRoutes::evaluateRPOTargetBreached(const Context& ctx, const UUID& tenant, alertRule rule) {
  auto rows = core_.svc().compliance().GetComplianceRows(ctx, tenant, authifadapter::ComplianceEvidence::Targets);
  if (!rows.ok()) {
    log::printf("[alerts] rpo_target_breached: %v", rows.error());
    return;
  }
  for (const auto& r : *rows) {
    if (r.RPOStatus == "red") fire(ctx, tenant, rule, "rpo:" + r.DatabaseID.str(), r.DatabaseName, rpoBreachMessage(r));
  }
}

// The counterpart for RTO, read from the same rows. Its own "rto:" prefix keeps a database that
// misses both targets as two separate objects.
void AlertsRoutes::evaluateRTOTargetBreached(const Context& ctx, const UUID& tenant, alertRule rule) {
  auto rows = core_.svc().compliance().GetComplianceRows(ctx, tenant, authifadapter::ComplianceEvidence::Targets);
  if (!rows.ok()) {
    log::printf("[alerts] rto_target_breached: %v", rows.error());
    return;
  }
  for (const auto& r : *rows) {
    if (r.RTOStatus == "red") fire(ctx, tenant, rule, "rto:" + r.DatabaseID.str(), r.DatabaseName, rtoBreachMessage(r));
  }
}

// The cockpit query already picks the agents concerned, so each row it returns is handed to fire
// without a further check.
void AlertsRoutes::evaluateCoverageLoss(const Context& ctx, const UUID& tenant, alertRule rule) {
  auto agents = core_.svc().cockpit().GetCoverageSignalAgents(ctx, tenant);
  if (!agents.ok()) {
    log::printf("[alerts] coverage_loss: %v", agents.error());
    return;
  }
  for (const auto& a : *agents) fire(ctx, tenant, rule, "coverage:" + a.AgentID, a.Name, coverageLossMessage(a));
}

}  // namespace pellomar::api
