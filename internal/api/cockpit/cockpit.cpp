// The cockpit: one screen that tells whether every database is protected,
// what failed, what runs and what to do. Every source but the permission
// lookup fails alone: it is logged, its panel shows its empty state, and
// the banner is chosen from what did load.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/cockpit/cockpit_texts.hpp"
#include "internal/api/core/bulk_forms.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/compliance_labels.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/authifadapter/database_health.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using authifadapter::SparkPoint;
using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;
using web::T;

namespace {

constexpr int64_t kCockpitEvents = 20;

std::string hhmm(TimePoint t) { return platform::text::format_local(t, "%H:%M"); }

std::string sparkWord(SparkPoint p) {
  switch (p) {
    case SparkPoint::Success:
      return "success";
    case SparkPoint::Failed:
      return "failed";
    case SparkPoint::None:
      break;
  }
  return "none";
}

// The strip's bars as one path per outcome, bar i at x = 6·i, 4 wide and
// 12 high: the picture of a rectangle per bar in a quarter of the text, as
// the cockpit shows a strip for every database.
Value sparkPaths(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> paths;
  for (size_t i = 0; i < words.size(); ++i) {
    auto it = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.first == words[i]; });
    if (it == paths.end()) it = paths.insert(paths.end(), {words[i], ""});
    it->second += strf("M%d 2h4v12h-4z", static_cast<int64_t>(6 * i));
  }
  std::vector<Value> out;
  out.reserve(paths.size());
  for (auto& [word, d] : paths) out.push_back(Value::record({{"Class", word}, {"D", std::move(d)}}));
  return Value::list(std::move(out));
}

Value strings(const std::vector<std::string>& list) {
  std::vector<Value> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return Value::list(std::move(out));
}

}  // namespace

std::string triggerErrorText(std::string_view locale, std::string_view code) {
  if (code == "scope") return T(locale, "keine Berechtigung (Scope)");
  return T(locale, textOfCode(
                       {
                           {"database_not_found", "Datenbank nicht gefunden oder nicht aktiv"},
                           {"engine_not_supported", "Engine nicht unterstützt"},
                           {"no_successful_backup", "Kein erfolgreiches Backup vorhanden"},
                           {"job_already_queued", "Job läuft bereits"},
                           {"no_online_agent", "Kein Agent online"},
                           {"wrong_lifecycle", "Datenbank nicht im Status 'aktiv'"},
                           {"backup_request_pending", "Sofort-Backup bereits angefordert"},
                           {"artifact_not_found", "Backup-Artefakt nicht auffindbar"},
                           {"artifact_checksum", "Backup-Artefakt beschädigt"},
                           {"not_retryable", "Job kann nicht wiederholt werden"},
                           {"job_not_found", "Job nicht gefunden"},
                           {"unknown_job_type", "Unbekannter Job-Typ"},
                       },
                       code, "Trigger fehlgeschlagen"));
}

std::string cockpitBulkError(std::string_view locale, std::string_view bulk) {
  return textOfCode(
      {
          {"empty", T(locale, "Keine gültige Datenbank ausgewählt.")},
          {"error", T(locale, "Bulk-Aktion fehlgeschlagen.")},
          {"too_many", T(locale, "Höchstens 500 Datenbanken pro Bulk-Aktion.")},
      },
      bulk, "");
}

void CockpitRoutes::handleCockpit(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  pageChrome c = core_.chromeFor(w, r, "Cockpit", "Überblick über Fleet-Status, Jobs und Sicherheit.", s, "cockpit");
  const Context& ctx = r.context();
  auto& svc = core_.svc();

  auto perms = svc.BatchPermissions(ctx, s.Role,
                                    {"jobs.read", "agents.read", "databases.read", "jobs.trigger", "jobs.manage",
                                     "compliance.read", "recoverability.read"});
  if (!perms.ok()) {
    log::printf("[cockpit] BatchPermissions: %v", perms.error());
    return core_.render(r, w, "cockpit.html",
                        Value::record({Field::embed(c.value()),
                                       {"BannerText", T(locale, "Alles im Soll")},
                                       {"Error", T(locale, "Berechtigungen konnten nicht geladen werden.")}}));
  }
  auto& p = *perms;
  const bool showJobs = p["jobs.read"], showAgents = p["agents.read"], showDatabases = p["databases.read"];
  const bool canTrigger = p["jobs.trigger"], canManage = p["jobs.manage"];
  const bool showCompliance = p["compliance.read"], showRecoverability = p["recoverability.read"];

  const http::Values& q = r.query();
  const std::string triggered(q.get("triggered"));
  // Only a fixed code and a database id come back from an action; nothing
  // of the query's own text reaches the page.
  const std::string triggerError(q.get("trigger_error").empty() ? ""
                                                                : triggerErrorText(locale, q.get("trigger_error")));
  const std::string triggerErrorDB = UUID::parse(q.get("db")).ok() ? std::string(q.get("db")) : "";

  // The sources are independent reads of the console's database. Four
  // groups of them, of about the same cost, run beside the rest, each on a
  // connection of its own, so that the page waits for the slowest group
  // rather than for the sum of all; the views are built once every group
  // is back.
  // Every panel shows only the databases of the member's scope.
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "cockpit");
  const auto inScope = [&scope](std::string_view id) { return scope.allows(UUID::parse(id).value_or(UUID())); };
  Value history;
  std::optional<Result<std::vector<authifadapter::CockpitHealth>>> healthLoaded;
  std::jthread historyLoad([&] {
    if (showDatabases) history = loadHistorySection(core_, ctx, locale, q, s.TenantID, scope);
    healthLoaded = svc.GetCockpitHealth(ctx, s.TenantID);
  });
  std::optional<Result<std::vector<authifadapter::CoverageSignalAgent>>> coverageSignals;
  std::map<std::string, std::vector<SparkPoint>> sparks;
  std::jthread signalsLoad([&] {
    sparks = svc.GetCockpitSparklines(ctx, s.TenantID);
    coverageSignals = svc.GetCoverageSignalAgents(ctx, s.TenantID);
  });
  std::optional<Result<std::vector<authifadapter::ComplianceRow>>> complianceRows;
  std::optional<Result<std::vector<authifadapter::RecoverabilityRow>>> recoverabilityRows;
  std::jthread evidenceLoad([&] {
    if (showCompliance) {
      complianceRows = svc.GetComplianceRows(ctx, s.TenantID, authifadapter::ComplianceEvidence::Targets);
    }
    if (showRecoverability) recoverabilityRows = svc.GetRecoverabilityRows(ctx, s.TenantID);
  });

  const TimePoint now = core_.clock().now();
  authifadapter::DashboardStats stats =
      svc.GetDashboardStats(ctx, s.TenantID).value_or(authifadapter::DashboardStats{});
  const std::string oldestAge = stats.OldestBackupAt ? web::humanDurationLoc(locale, now - *stats.OldestBackupAt) : "";

  cockpitBannerData b;
  // Failures.
  // The failures and events narrow to the scope before they are cut to
  // their newest.
  if (auto failures = svc.GetCockpitFailures(ctx, s.TenantID, scope.restriction()); failures.ok()) {
    for (const auto& f : *failures) {
      if (!inScope(f.ObjectID)) continue;
      cpFailureView v{.ObjectName = f.ObjectName,
                      .ObjectMeta = f.ObjectMeta,
                      .AgentName = f.AgentName,
                      .ErrorText = f.ErrorText,
                      .SinceLabel = tSince(locale, f.FailedAt),
                      .AttemptsLabel = f.Attempts > 1 ? T(locale, "%d Versuche", f.Attempts) : "",
                      .DetailHref = "/admin/jobs?database_id=" + f.ObjectID};
      v.Actions.push_back({T(locale, "Details"), v.DetailHref, ""});
      b.Failures.push_back(std::move(v));
    }
  } else {
    log::printf("[cockpit] GetCockpitFailures: %v", failures.error());
  }
  // Events.
  std::vector<Value> events;
  if (auto list = svc.GetCockpitEvents(ctx, s.TenantID, kCockpitEvents, scope.restriction()); list.ok()) {
    for (const auto& e : *list) {
      if (!scope.allowsName(e.ObjectName)) continue;
      events.push_back(Value::record({{"Time", hhmm(e.Time)},
                                      {"ObjectName", e.ObjectName},
                                      {"ActionLabel", T(locale, e.Action)},
                                      {"AgentName", e.AgentName}}));
    }
  } else {
    log::printf("[cockpit] GetCockpitEvents: %v", list.error());
  }
  auto healthSignals = svc.GetAgentHealthSignals(ctx, s.TenantID);
  std::vector<Value> pending;
  if (showJobs) {
    if (auto actions = svc.GetPendingActions(ctx, s.TenantID); actions.ok()) {
      for (const auto& a : *actions) {
        if (!inScope(a.DatabaseID)) continue;
        const std::string tone = a.Status == "pending" || a.Status == "claimed" ? "info"
                                 : a.Status == "running"                        ? "success"
                                                                                : "neutral";
        pending.push_back(Value::record({
            {"JobID", a.JobID},
            {"JobType", a.JobType},
            {"TypeLabel", a.JobType},
            {"DatabaseName", a.DatabaseName},
            {"DatabaseID", a.DatabaseID},
            {"Status", a.Status},
            {"StatusLabel", T(locale, a.Status)},
            {"StatusTone", tone},
            {"StartedAt", a.StartedAt == TimePoint{} ? "" : hhmm(a.StartedAt)},
            {"SortTime", std::chrono::duration_cast<std::chrono::seconds>(a.StartedAt.time_since_epoch()).count()},
            {"CanCancel", canManage},
        }));
      }
    } else {
      log::printf("[cockpit] GetPendingActions: %v", actions.error());
    }
  }
  bool approvalBlocked = false;
  int64_t approvalPending = 0;
  if (auto n = svc.CountPendingApprovals(ctx, s.TenantID); n.ok() && *n > 0) {
    int64_t approvers = 0;
    if (auto members = svc.ListMembers(ctx, s.TenantID); members.ok()) {
      approvers = std::count_if(members->begin(), members->end(),
                                [](const auto& m) { return m.Role == "owner" || m.Role == "admin"; });
    }
    approvalBlocked = approvers < 2;
    approvalPending = *n;
  }
  evidenceLoad.join();
  signalsLoad.join();
  historyLoad.join();
  const Result<std::vector<authifadapter::CockpitHealth>>& health = *healthLoaded;
  // Health rows with their strips.
  if (health.ok()) {
    for (const auto& h : *health) {
      if (!inScope(h.DatabaseID)) continue;
      const auto [tone, label] = authifadapter::backupFreshnessTone(
          h.LastStatus, h.LastBackupAt, h.AgentBackupIntervalSeconds, h.BackupScheduleHour, now);
      cpHealthView v;
      v.StatusDot = tone == "danger" ? "red" : tone == "warning" ? "yellow" : tone == "success" ? "green" : "";
      v.LastBackup = h.LastBackupAt ? web::humanDurationLoc(locale, now - *h.LastBackupAt) : "nie";
      v.ObjectName = h.ObjectName;
      v.ObjectMeta = h.ObjectMeta;
      v.ObjectID = h.DatabaseID;
      v.AgentVersion = h.AgentVersion;
      v.LastFailedJobID = h.LastFailedJobID;
      if (auto it = sparks.find(h.ObjectName); it != sparks.end()) {
        for (SparkPoint pt : it->second) v.Sparkline.push_back(sparkWord(pt));
      }
      v.AgentOffline = !h.AgentID.empty() && !h.AgentOnline;
      v.CanTrigger = canTrigger;
      v.CanManage = canManage;
      v.Reason = !triggerError.empty() && triggerErrorDB == h.DatabaseID
                     ? triggerError
                     : buildHealthReason(locale, v.StatusDot, now, h);
      b.HealthRows.push_back(std::move(v));
    }
  } else {
    log::printf("[cockpit] GetCockpitHealth: %v", health.error());
  }
  if (const auto& signals = *coverageSignals; signals.ok()) {
    for (const auto& a : *signals) {
      b.CoverageSignals.push_back(
          {a.Name, coverageReasonText(locale, a.AgentID, a.Name, a.Reason, a.Detail), "/admin/agents/" + a.AgentID});
    }
  } else {
    log::printf("[cockpit] GetCoverageSignalAgents: %v", signals.error());
  }
  if (const auto& signals = healthSignals; signals.ok()) {
    for (const auto& a : *signals) {
      b.HealthSignals.push_back({a.Name, healthIssuesText(locale, a.Health), "/admin/agents/" + a.AgentID});
    }
  } else {
    log::printf("[cockpit] GetAgentHealthSignals: %v", signals.error());
  }
  if (showCompliance) {
    if (const auto& rows = *complianceRows; rows.ok()) {
      for (const auto& row : *rows) {
        if (!scope.allows(row.DatabaseID)) continue;
        // The cockpit judges the backup's own age, not the drill's RPO.
        const complianceStatus light = complianceTrafficLight(locale, row.HasBackup, row.HasDrill, row.RPOHours,
                                                              row.RTOMinutes, row.ActualRPOHrs, row.ActualRTOMin);
        if (light.Code == "warn" || light.Code == "verletzt") {
          b.ComplianceWarnings.push_back(
              {row.DatabaseName, web::LocalizeDecimalMarks(locale, light.Detail), light.Tone});
        }
      }
    } else {
      log::printf("[cockpit] GetComplianceRows: %v", rows.error());
    }
  }
  std::vector<Value> drills;
  if (showRecoverability) {
    if (const auto& rows = *recoverabilityRows; rows.ok()) {
      for (const auto& row : *rows) {
        if (!scope.allows(row.DatabaseID)) continue;
        const bool ok = row.HasDrill && row.DrillOK;
        // Without a drill, "ungeprüft" only where the recoverability page
        // says "Nicht verifiziert": a passed restore test proves the
        // database there too.
        drills.push_back(Value::record({
            {"DatabaseName", row.DatabaseName},
            {"HasDrill", row.HasDrill},
            {"LastDrillAge", row.HasDrill ? web::humanDurationLoc(locale, now - row.DrillAt) : ""},
            {"DrillTone", !row.HasDrill ? "neutral"
                          : ok          ? "success"
                                        : "danger"},
            {"DrillLabel", T(locale, row.HasDrill                     ? (ok ? "bestanden" : "fehlgeschlagen")
                                     : authifadapter::IsVerified(row) ? "kein Drill"
                                                                      : "ungeprüft")},
            {"NoDrillBasis", !row.HasDrill && !row.AutoDrillEnabled},
            {"Href", "/admin/recoverability"},
        }));
      }
    } else {
      log::printf("[cockpit] GetRecoverabilityRows: %v", rows.error());
    }
  }
  setCockpitBanner(locale, b);

  std::vector<Value> failures, healthRows;
  for (const auto& f : b.Failures) {
    std::vector<Value> actions;
    for (const auto& a : f.Actions) {
      actions.push_back(Value::record({{"Label", a.Label}, {"Href", a.Href}, {"Variant", a.Variant}}));
    }
    failures.push_back(Value::record({{"ObjectName", f.ObjectName},
                                      {"ObjectMeta", f.ObjectMeta},
                                      {"AgentName", f.AgentName},
                                      {"ErrorText", f.ErrorText},
                                      {"SinceLabel", f.SinceLabel},
                                      {"AttemptsLabel", f.AttemptsLabel},
                                      {"DetailHref", f.DetailHref},
                                      {"Actions", Value::list(std::move(actions))}}));
  }
  for (const auto& h : b.HealthRows) {
    healthRows.push_back(Value::record({{"ObjectName", h.ObjectName},
                                        {"ObjectMeta", h.ObjectMeta},
                                        {"ObjectID", h.ObjectID},
                                        {"StatusDot", h.StatusDot},
                                        {"LastBackup", h.LastBackup},
                                        {"Sparkline", strings(h.Sparkline)},
                                        {"SparkPaths", sparkPaths(h.Sparkline)},
                                        {"Reason", h.Reason},
                                        {"AgentOffline", h.AgentOffline},
                                        {"AgentVersion", h.AgentVersion},
                                        {"LastFailedJobID", h.LastFailedJobID},
                                        {"CanTrigger", h.CanTrigger},
                                        {"CanManage", h.CanManage}}));
  }
  std::string bulkNoticeText = bulkNotice(locale, q);
  core_.render(r, w, "cockpit.html",
               Value::record({
                   Field::embed(c.value()),
                   {"ShowJobs", showJobs},
                   {"ShowAgents", showAgents},
                   {"RunningJobsNow", stats.RunningJobsNow},
                   // The panel lists the failures no success has settled;
                   // when there are none, it says how many the history shows.
                   {"FailuresEmpty",
                    stats.FailedBackups24h > 0
                        ? T(locale,
                            "Keine offenen Fehler in den letzten 24 Stunden: %d fehlgeschlagene Backups sind durch ein "
                            "späteres erfolgreiches Backup behoben.",
                            stats.FailedBackups24h)
                        : T(locale, "Keine Fehler in den letzten 24 Stunden.")},
                   {"OldestBackupAge", oldestAge},
                   {"DatabasesWithoutBackup", stats.DatabasesWithoutBackup},
                   {"ActiveAgents", stats.ActiveAgents},
                   {"HeartbeatOnlineAgents", stats.HeartbeatOnlineAgents},
                   {"ShowDatabases", showDatabases},
                   {"History", std::move(history)},
                   {"BannerRed", b.BannerRed},
                   {"BannerWarn", b.BannerWarn},
                   {"BannerText", b.BannerText},
                   {"BannerObject", b.BannerObject},
                   {"BannerAgent", b.BannerAgent},
                   {"BannerSince", b.BannerSince},
                   {"BannerHref", b.BannerHref},
                   {"CanTrigger", canTrigger},
                   {"CanManage", canManage},
                   {"Triggered", triggered},
                   {"TriggerError", triggerError},
                   {"TriggerErrorDB", triggerErrorDB},
                   {"BulkNotice", bulkNoticeText},
                   {"BulkError", cockpitBulkError(locale, q.get("bulk"))},
                   {"BannerBulkIDs", strings(b.BannerBulkIDs)},
                   {"Failures", Value::list(std::move(failures))},
                   {"HealthRows", Value::list(std::move(healthRows))},
                   {"Events", Value::list(std::move(events))},
                   {"AgentsOnline", stats.HeartbeatOnlineAgents},
                   {"ShowCompliance", showCompliance},
                   {"ShowRecoverability", showRecoverability},
                   {"DrillRows", Value::list(std::move(drills))},
                   {"ApprovalBlocked", approvalBlocked},
                   {"ApprovalPending", approvalPending},
                   {"PendingActions", Value::list(std::move(pending))},
                   {"Error", ""},
               }));
}

}  // namespace pellomar::api
