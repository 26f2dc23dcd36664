/*
 * Turns what the cockpit's stores answered into rows the page can show. The builders that take a
 * Result return an empty list when it failed, otherwise walk its rows in the store's order, and
 * those given a scope skip rows outside it. Rights and the decoded echo are worked out from the
 * request's side first and handed in, because the health rows need both. Failures and health rows
 * pass through view structs and become template records in a second step, while events, pending
 * jobs and drills are built as records at once. Nothing is shared between calls but the constant
 * list of permission names.
 */
#include "internal/api/cockpit/cockpit_panels.hpp"

#include <algorithm>
#include <chrono>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/core/compliance_labels.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/database_health.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/text/time.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using authifadapter::SparkPoint;
using platform::id::UUID;
using tmpl::Value;
using web::T;

namespace {

// Hour and minute in local time, without a date: an event of yesterday at 14:05 and one of today
// at 14:05 read the same.
std::string hhmm(TimePoint t) { return platform::text::format_local(t, "%H:%M"); }

// These words reach the page twice, as the entries of Sparkline and as the Class of each path from
// sparkPaths, so changing one changes both. The return after the switch serves None and also a
// value outside the enum.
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
  // A vector rather than a map keeps the outcomes in the order they first appear. The linear
  // search stays cheap, since sparkWord yields three different words at most. For success, failed,
  // success the result is two paths: success with "M0 2h4v12h-4zM12 2h4v12h-4z" and failed with
  // "M6 2h4v12h-4z".
  std::vector<std::pair<std::string, std::string>> paths;
  for (size_t i = 0; i < words.size(); ++i) {
    auto it = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.first == words[i]; });
    // Inserting may move the vector's storage, so the iterator must be taken from insert's return
    // value before the line below writes through it.
    if (it == paths.end()) it = paths.insert(paths.end(), {words[i], ""});
    // Each bar starts with an absolute M, so it doesn't depend on where the previous one ended. It
    // runs from y = 2 down to y = 14, and with a step of 6 and a width of 4 a gap of 2 stays
    // between neighbours.
    it->second += strf("M%d 2h4v12h-4z", static_cast<int64_t>(6 * i));
  }
  std::vector<Value> out;
  out.reserve(paths.size());
  for (auto& [word, d] : paths) out.push_back(Value::record({{"Class", word}, {"D", std::move(d)}}));
  return Value::list(std::move(out));
}

// A name missing from the map counts as not granted, so an incomplete answer hides things instead
// of showing them.
bool granted(const std::map<std::string, bool>& p, const std::string& name) {
  auto it = p.find(name);
  return it != p.end() && it->second;
}

}  // namespace

Value cockpitStringList(const std::vector<std::string>& list) {
  std::vector<Value> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return Value::list(std::move(out));
}

// Built once on the first call and alive until the program ends, so callers may keep the
// reference. The spelling must match the names cockpitRightsOf looks up: a permission asked under
// another name would leave its right false.
const std::vector<std::string>& cockpitPermissionNames() {
  static const std::vector<std::string> names = {"jobs.read",   "agents.read",     "databases.read",     "jobs.trigger",
                                                 "jobs.manage", "compliance.read", "recoverability.read"};
  return names;
}

// Starts from the looked-up names alone, so entries of the map that aren't named here have no
// effect. The initializers must keep the order in which the struct declares its fields.
cockpitRights cockpitRightsOf(const std::map<std::string, bool>& p) {
  return cockpitRights{.ShowJobs = granted(p, "jobs.read"),
                       .ShowAgents = granted(p, "agents.read"),
                       .ShowDatabases = granted(p, "databases.read"),
                       .CanTrigger = granted(p, "jobs.trigger"),
                       .CanManage = granted(p, "jobs.manage"),
                       .ShowCompliance = granted(p, "compliance.read"),
                       .ShowRecoverability = granted(p, "recoverability.read")};
}

// An empty code gives an empty line rather than a lookup in triggerErrorText. The database id is
// parsed only to test it and then kept as it was spelled, because cockpitHealthViews compares it
// with the row's id as plain text; "d3", for example, is no UUID and becomes "".
cockpitActionEcho decodeCockpitActionEcho(std::string_view locale, std::string_view triggered,
                                          std::string_view triggerError, std::string_view db) {
  return cockpitActionEcho{.Triggered = std::string(triggered),
                           .TriggerError = triggerError.empty() ? "" : triggerErrorText(locale, triggerError),
                           .TriggerErrorDB = UUID::parse(db).ok() ? std::string(db) : ""};
}

std::vector<cpFailureView> cockpitFailureViews(std::string_view locale,
                                               const Result<std::vector<authifadapter::CockpitFailure>>& failures,
                                               const cockpitScopeTest& inScope) {
  std::vector<cpFailureView> out;
  if (!failures.ok()) {
    log::printf("[cockpit] GetCockpitFailures: %v", failures.error());
    return out;
  }
  for (const auto& f : *failures) {
    // ObjectID is tested as a database id here and serves as one again in the link to the job
    // list.
    if (!inScope(f.ObjectID)) continue;
    // A single attempt gets no label, as the count says something only from the second on: 1 gives
    // "", 3 fills the number into the text.
    cpFailureView v{.ObjectName = f.ObjectName,
                    .ObjectMeta = f.ObjectMeta,
                    .AgentName = f.AgentName,
                    .ErrorText = f.ErrorText,
                    .SinceLabel = tSince(locale, f.FailedAt),
                    .AttemptsLabel = f.Attempts > 1 ? T(locale, "%d Versuche", f.Attempts) : "",
                    .DetailHref = "/admin/jobs?database_id=" + f.ObjectID};
    // The action reuses the link already stored in the view, so it has to be added after the view
    // is built and before it is moved into the list. The empty third field is the Variant.
    v.Actions.push_back({T(locale, "Details"), v.DetailHref, ""});
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Value> cockpitEventRows(std::string_view locale,
                                    const Result<std::vector<authifadapter::CockpitEvent>>& events,
                                    const authifadapter::DatabaseScope& scope) {
  std::vector<Value> out;
  if (!events.ok()) {
    log::printf("[cockpit] GetCockpitEvents: %v", events.error());
    return out;
  }
  for (const auto& e : *events) {
    // The scope is asked by name here, whereas failures, pending jobs and health rows are tested
    // by database id.
    if (!scope.allowsName(e.ObjectName)) continue;
    out.push_back(Value::record({{"Time", hhmm(e.Time)},
                                 {"ObjectName", e.ObjectName},
                                 {"ActionLabel", T(locale, e.Action)},
                                 {"AgentName", e.AgentName}}));
  }
  return out;
}

std::vector<Value> cockpitPendingRows(std::string_view locale,
                                      const Result<std::vector<authifadapter::CockpitPendingAction>>& actions,
                                      bool canManage, const cockpitScopeTest& inScope) {
  std::vector<Value> out;
  if (!actions.ok()) {
    log::printf("[cockpit] GetPendingActions: %v", actions.error());
    return out;
  }
  for (const auto& a : *actions) {
    if (!inScope(a.DatabaseID)) continue;
    // A job not yet running, whether pending or claimed, is "info", a running one "success", and a
    // status not named here falls back to "neutral".
    const std::string tone = a.Status == "pending" || a.Status == "claimed" ? "info"
                             : a.Status == "running"                        ? "success"
                                                                            : "neutral";
    // A default TimePoint means the job has no start time: StartedAt is then empty and SortTime 0.
    // Otherwise SortTime holds whole seconds since the epoch, so it orders rows across days, which
    // the shown hour and minute can't do. CanCancel is the same for all rows, as it follows the
    // member's right and not the job's status.
    out.push_back(Value::record({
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
  return out;
}

std::vector<cpHealthView> cockpitHealthViews(std::string_view locale, TimePoint now,
                                             const Result<std::vector<authifadapter::CockpitHealth>>& health,
                                             const std::map<std::string, std::vector<SparkPoint>>& sparks,
                                             const cockpitRights& rights, const cockpitActionEcho& echo,
                                             const cockpitScopeTest& inScope) {
  std::vector<cpHealthView> out;
  if (!health.ok()) {
    log::printf("[cockpit] GetCockpitHealth: %v", health.error());
    return out;
  }
  for (const auto& h : *health) {
    if (!inScope(h.DatabaseID)) continue;
    // Freshness is judged from the last status, the age of the last backup and the two schedule
    // values, against the `now` passed in, so all rows of one page share the same moment.
    const auto [tone, label] = authifadapter::backupFreshnessTone(
        h.LastStatus, h.LastBackupAt, h.AgentBackupIntervalSeconds, h.BackupScheduleHour, now);
    cpHealthView v;
    // The dot must be set before the reason, because buildHealthReason takes it as input. A tone
    // other than these three leaves it empty.
    v.StatusDot = tone == "danger" ? "red" : tone == "warning" ? "yellow" : tone == "success" ? "green" : "";
    // LastBackupAt may be absent, and only a present one is subtracted from `now`.
    v.LastBackup = h.LastBackupAt ? web::humanDurationLoc(locale, now - *h.LastBackupAt) : "nie";
    v.ObjectName = h.ObjectName;
    v.ObjectMeta = h.ObjectMeta;
    v.ObjectID = h.DatabaseID;
    v.AgentVersion = h.AgentVersion;
    v.LastFailedJobID = h.LastFailedJobID;
    // The strips are keyed by object name, not by database id. A database without an entry keeps
    // an empty Sparkline, from which sparkPaths then makes no paths.
    if (auto it = sparks.find(h.ObjectName); it != sparks.end()) {
      for (SparkPoint pt : it->second) v.Sparkline.push_back(sparkWord(pt));
    }
    // Without an agent there is nothing to be offline, so an empty AgentID gives false even though
    // AgentOnline is false too.
    v.AgentOffline = !h.AgentID.empty() && !h.AgentOnline;
    v.CanTrigger = rights.CanTrigger;
    v.CanManage = rights.CanManage;
    // Both conditions count: a matching id without an error text keeps the computed reason, and an
    // error whose id was dropped as invalid replaces no row that has an id.
    v.Reason = !echo.TriggerError.empty() && echo.TriggerErrorDB == h.DatabaseID
                   ? echo.TriggerError
                   : buildHealthReason(locale, v.StatusDot, now, h);
    out.push_back(std::move(v));
  }
  return out;
}

// Takes no scope test, as the rows describe agents and not databases; each becomes one line with
// its reason as text and a link to the agent.
std::vector<coverageSignalView> cockpitCoverageSignals(
    std::string_view locale, const Result<std::vector<authifadapter::CoverageSignalAgent>>& agents) {
  std::vector<coverageSignalView> out;
  if (!agents.ok()) {
    log::printf("[cockpit] GetCoverageSignalAgents: %v", agents.error());
    return out;
  }
  for (const auto& a : *agents) {
    out.push_back(
        {a.Name, coverageReasonText(locale, a.AgentID, a.Name, a.Reason, a.Detail), "/admin/agents/" + a.AgentID});
  }
  return out;
}

// Works like cockpitCoverageSignals, but the text is made from the agent's health by
// healthIssuesText. The fields are filled by position, so their order in the view struct matters.
std::vector<healthSignalView> cockpitHealthSignals(
    std::string_view locale, const Result<std::vector<authifadapter::HealthSignalAgent>>& agents) {
  std::vector<healthSignalView> out;
  if (!agents.ok()) {
    log::printf("[cockpit] GetAgentHealthSignals: %v", agents.error());
    return out;
  }
  for (const auto& a : *agents) {
    out.push_back({a.Name, healthIssuesText(locale, a.Health), "/admin/agents/" + a.AgentID});
  }
  return out;
}

std::vector<complianceWarningView> cockpitComplianceWarnings(
    std::string_view locale, const Result<std::vector<authifadapter::ComplianceRow>>& rows,
    const authifadapter::DatabaseScope& scope) {
  std::vector<complianceWarningView> out;
  if (!rows.ok()) {
    log::printf("[cockpit] GetComplianceRows: %v", rows.error());
    return out;
  }
  for (const auto& row : *rows) {
    if (!scope.allows(row.DatabaseID)) continue;
    // The cockpit judges the backup's own age, not the drill's RPO.
    const complianceStatus light = complianceTrafficLight(locale, row.HasBackup, row.HasDrill, row.RPOHours,
                                                          row.RTOMinutes, row.ActualRPOHrs, row.ActualRTOMin);
    // The choice goes by Code, while Detail is text for the reader and gets its decimal marks
    // localized only once the row is kept. A light with another code is left out, so an empty
    // panel can mean that no row in scope has a warning.
    if (light.Code == "warn" || light.Code == "verletzt") {
      out.push_back({row.DatabaseName, web::LocalizeDecimalMarks(locale, light.Detail), light.Tone});
    }
  }
  return out;
}

std::vector<Value> cockpitDrillRows(std::string_view locale, TimePoint now,
                                    const Result<std::vector<authifadapter::RecoverabilityRow>>& rows,
                                    const authifadapter::DatabaseScope& scope) {
  std::vector<Value> out;
  if (!rows.ok()) {
    log::printf("[cockpit] GetRecoverabilityRows: %v", rows.error());
    return out;
  }
  for (const auto& row : *rows) {
    if (!scope.allows(row.DatabaseID)) continue;
    // False both for a failed drill and for none at all, so tone and label below ask HasDrill
    // first. A failed drill gives "danger" and "fehlgeschlagen", a missing one "neutral" with no
    // age. NoDrillBasis is true only if there was no drill and automatic drills are off too.
    const bool ok = row.HasDrill && row.DrillOK;
    // Without a drill, "ungeprüft" only where the recoverability page
    // says "Nicht verifiziert": a passed restore test proves the
    // database there too.
    out.push_back(Value::record({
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
  return out;
}

// The record keys are the names a template reads, so renaming one here needs the same change
// there. The actions become a nested list inside each failure's record.
Value cockpitFailureValues(const std::vector<cpFailureView>& failures) {
  std::vector<Value> out;
  for (const auto& f : failures) {
    std::vector<Value> actions;
    for (const auto& a : f.Actions) {
      actions.push_back(Value::record({{"Label", a.Label}, {"Href", a.Href}, {"Variant", a.Variant}}));
    }
    out.push_back(Value::record({{"ObjectName", f.ObjectName},
                                 {"ObjectMeta", f.ObjectMeta},
                                 {"AgentName", f.AgentName},
                                 {"ErrorText", f.ErrorText},
                                 {"SinceLabel", f.SinceLabel},
                                 {"AttemptsLabel", f.AttemptsLabel},
                                 {"DetailHref", f.DetailHref},
                                 {"Actions", Value::list(std::move(actions))}}));
  }
  return Value::list(std::move(out));
}

// The strip is passed in two forms, as words and as drawn paths. For success, none, failed that is
// three words and three paths, at x = 0, 6 and 12.
Value cockpitHealthRowValues(const std::vector<cpHealthView>& rows) {
  std::vector<Value> out;
  for (const auto& h : rows) {
    out.push_back(Value::record({{"ObjectName", h.ObjectName},
                                 {"ObjectMeta", h.ObjectMeta},
                                 {"ObjectID", h.ObjectID},
                                 {"StatusDot", h.StatusDot},
                                 {"LastBackup", h.LastBackup},
                                 {"Sparkline", cockpitStringList(h.Sparkline)},
                                 {"SparkPaths", sparkPaths(h.Sparkline)},
                                 {"Reason", h.Reason},
                                 {"AgentOffline", h.AgentOffline},
                                 {"AgentVersion", h.AgentVersion},
                                 {"LastFailedJobID", h.LastFailedJobID},
                                 {"CanTrigger", h.CanTrigger},
                                 {"CanManage", h.CanManage}}));
  }
  return Value::list(std::move(out));
}

}  // namespace pellomar::api
