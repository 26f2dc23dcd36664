// The cockpit: one screen that tells whether every database is protected,
// what failed, what runs and what to do. Every source but the permission
// lookup fails alone: it is logged, its panel shows its empty state, and
// the banner is chosen from what did load.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "internal/api/cockpit/cockpit_panels.hpp"
#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/cockpit/cockpit_texts.hpp"
#include "internal/api/core/bulk_forms.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/compliance_labels.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/database_health.hpp"
#include "internal/authifadapter/member_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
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
using tmpl::Field;
using tmpl::Value;
using web::T;

namespace {

// The limit counts after the scope has narrowed the events, so a member with few databases still
// gets up to 20 of their own.
constexpr int64_t kCockpitEvents = 20;

// The four-eyes queue: how many wait, and whether fewer than two members
// may approve them.
struct approvalState {
  // Set only while something waits: with Pending at 0 it stays false, however few approvers there
  // are.
  bool Blocked = false;
  int64_t Pending = 0;
};

// With 3 requests waiting and one owner beside two viewers, approvers is 1, so Blocked is true and
// Pending is 3; one more admin would clear it. When the count fails or is 0, the members are not
// read and the defaults stand.
approvalState loadApprovalState(const authifadapter::Service& svc, const Context& ctx, const UUID& tenant) {
  approvalState out;
  if (auto n = svc.approvals().CountPendingApprovals(ctx, tenant); n.ok() && *n > 0) {
    int64_t approvers = 0;
    if (auto members = svc.members().ListMembers(ctx, tenant); members.ok()) {
      approvers = std::count_if(members->begin(), members->end(),
                                [](const auto& m) { return m.Role == "owner" || m.Role == "admin"; });
    }
    out.Blocked = approvers < 2;
    out.Pending = *n;
  }
  return out;
}

// Two layers: an empty optional means the source was not asked, for lack of the right; the Result
// inside holds the rows or the store's error. A set optional therefore does not yet mean that rows
// were loaded.
template <typename Row>
using loaded = std::optional<Result<std::vector<Row>>>;

// Everything the cockpit reads, as the stores answered; a source the
// member may not see stays unread.
struct cockpitSources {
  Value History;
  loaded<authifadapter::CockpitHealth> Health;
  std::map<std::string, std::vector<SparkPoint>> Sparks;
  loaded<authifadapter::CoverageSignalAgent> CoverageSignals;
  loaded<authifadapter::ComplianceRow> ComplianceRows;
  loaded<authifadapter::RecoverabilityRow> RecoverabilityRows;
  authifadapter::DashboardStats Stats;
  loaded<authifadapter::CockpitFailure> Failures;
  loaded<authifadapter::CockpitEvent> Events;
  loaded<authifadapter::HealthSignalAgent> HealthSignals;
  loaded<authifadapter::CockpitPendingAction> Pending;
  approvalState Approvals;
};

// The sources are independent reads of the console's database. Four
// groups of them, of about the same cost, run beside the rest, each on a
// connection of its own, so that the page waits for the slowest group
// rather than for the sum of all.
cockpitSources loadCockpitSources(ServerCore& core, const Context& ctx, const std::string& locale,
                                  const http::Values& q, const UUID& tenant, const authifadapter::DatabaseScope& scope,
                                  const cockpitRights& rights) {
  auto& svc = core.svc();
  // Filled by all groups at once without a lock. That holds because each member is written by one
  // group only and none is read before the join; a new source must keep to this.
  cockpitSources src;
  // The groups are joined when this block ends, before `src` is handed out.
  {
    // The lambdas capture by reference, which is sound only because the threads end before this
    // function does. An exception leaving one would end the process through std::terminate, so
    // failures have to come back as a Result.
    std::jthread historyLoad([&] {
      if (rights.ShowDatabases) src.History = loadHistorySection(core, ctx, locale, q, tenant, scope);
      src.Health = svc.cockpit().GetCockpitHealth(ctx, tenant);
    });
    std::jthread signalsLoad([&] {
      src.Sparks = svc.cockpit().GetCockpitSparklines(ctx, tenant);
      src.CoverageSignals = svc.cockpit().GetCoverageSignalAgents(ctx, tenant);
    });
    std::jthread evidenceLoad([&] {
      if (rights.ShowCompliance) {
        src.ComplianceRows =
            svc.compliance().GetComplianceRows(ctx, tenant, authifadapter::ComplianceEvidence::Targets);
      }
      if (rights.ShowRecoverability) src.RecoverabilityRows = svc.recoverability().GetRecoverabilityRows(ctx, tenant);
    });
    // A failed read falls back to default stats, so the page value can be built without asking
    // whether they loaded.
    src.Stats = svc.cockpit().GetDashboardStats(ctx, tenant).value_or(authifadapter::DashboardStats{});
    // The failures and events narrow to the scope before they are cut to
    // their newest.
    src.Failures = svc.cockpit().GetCockpitFailures(ctx, tenant, scope.restriction());
    src.Events = svc.cockpit().GetCockpitEvents(ctx, tenant, kCockpitEvents, scope.restriction());
    src.HealthSignals = svc.agents().GetAgentHealthSignals(ctx, tenant);
    if (rights.ShowJobs) src.Pending = svc.cockpit().GetPendingActions(ctx, tenant);
    src.Approvals = loadApprovalState(svc, ctx, tenant);
  }
  return src;
}

// The panels of the page and the banner chosen from them.
struct cockpitView {
  // Holds the rows of the failure and health panels too: the banner is chosen from them, and
  // cockpitPageValue shows them afterwards.
  cockpitBannerData Banner;
  std::vector<Value> Events, Pending, Drills;
};

// Failures, Events, Health and both signal lists are dereferenced without a test, because
// loadCockpitSources fills them for every member. Pending, ComplianceRows and RecoverabilityRows
// depend on a right and are tested first. Tying another source to a right needs such a test here,
// as dereferencing an empty optional is undefined.
cockpitView buildCockpitView(std::string_view locale, TimePoint now, const cockpitRights& rights,
                             const cockpitActionEcho& echo, const authifadapter::DatabaseScope& scope,
                             const cockpitSources& src) {
  // Every panel shows only the databases of the member's scope.
  const cockpitScopeTest inScope = [&scope](std::string_view id) {
    // An id that does not parse is looked up as the default UUID, so the scope decides on it and
    // the page does not fail.
    return scope.allows(UUID::parse(id).value_or(UUID()));
  };
  cockpitView v;
  v.Banner.Failures = cockpitFailureViews(locale, *src.Failures, inScope);
  v.Events = cockpitEventRows(locale, *src.Events, scope);
  if (src.Pending) v.Pending = cockpitPendingRows(locale, *src.Pending, rights.CanManage, inScope);
  // Takes the sparklines and the echo of the last action along, since both belong to single
  // databases and so to single rows.
  v.Banner.HealthRows = cockpitHealthViews(locale, now, *src.Health, src.Sparks, rights, echo, inScope);
  v.Banner.CoverageSignals = cockpitCoverageSignals(locale, *src.CoverageSignals);
  v.Banner.HealthSignals = cockpitHealthSignals(locale, *src.HealthSignals);
  if (src.ComplianceRows) v.Banner.ComplianceWarnings = cockpitComplianceWarnings(locale, *src.ComplianceRows, scope);
  if (src.RecoverabilityRows) v.Drills = cockpitDrillRows(locale, now, *src.RecoverabilityRows, scope);
  // Has to come last: it chooses from the failures, rows, signals and warnings filled in above,
  // and anything put into v.Banner later would be missed.
  setCockpitBanner(locale, v.Banner);
  return v;
}

// Takes src and v by mutable reference to empty them: the history, events, drills and pending
// actions are moved into the record. Both are spent afterwards, so this must be their last use.
Value cockpitPageValue(const pageChrome& c, std::string_view locale, const http::Values& q, TimePoint now,
                       const cockpitRights& rights, const cockpitActionEcho& echo, cockpitSources& src,
                       cockpitView& v) {
  const authifadapter::DashboardStats& stats = src.Stats;
  const cockpitBannerData& b = v.Banner;
  // With 3 failed backups in 24 hours FailuresEmpty says that 3 were settled by a later success;
  // with 0 it says there were none. It is computed whether or not the panel is empty. The count of
  // agents online by heartbeat goes out under two names, HeartbeatOnlineAgents and AgentsOnline.
  return Value::record({
      Field::embed(c.value()),
      {"ShowJobs", rights.ShowJobs},
      {"ShowAgents", rights.ShowAgents},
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
      {"OldestBackupAge", stats.OldestBackupAt ? web::humanDurationLoc(locale, now - *stats.OldestBackupAt) : ""},
      {"DatabasesWithoutBackup", stats.DatabasesWithoutBackup},
      {"ActiveAgents", stats.ActiveAgents},
      {"HeartbeatOnlineAgents", stats.HeartbeatOnlineAgents},
      {"ShowDatabases", rights.ShowDatabases},
      {"History", std::move(src.History)},
      {"BannerRed", b.BannerRed},
      {"BannerWarn", b.BannerWarn},
      {"BannerText", b.BannerText},
      {"BannerObject", b.BannerObject},
      {"BannerAgent", b.BannerAgent},
      {"BannerSince", b.BannerSince},
      {"BannerHref", b.BannerHref},
      {"CanTrigger", rights.CanTrigger},
      {"CanManage", rights.CanManage},
      {"Triggered", echo.Triggered},
      {"TriggerError", echo.TriggerError},
      {"TriggerErrorDB", echo.TriggerErrorDB},
      {"BulkNotice", bulkNotice(locale, q)},
      {"BulkError", cockpitBulkError(locale, q.get("bulk"))},
      {"BannerBulkIDs", cockpitStringList(b.BannerBulkIDs)},
      {"Failures", cockpitFailureValues(b.Failures)},
      {"HealthRows", cockpitHealthRowValues(b.HealthRows)},
      {"Events", Value::list(std::move(v.Events))},
      {"AgentsOnline", stats.HeartbeatOnlineAgents},
      {"ShowCompliance", rights.ShowCompliance},
      {"ShowRecoverability", rights.ShowRecoverability},
      {"DrillRows", Value::list(std::move(v.Drills))},
      {"ApprovalBlocked", src.Approvals.Blocked},
      {"ApprovalPending", src.Approvals.Pending},
      {"PendingActions", Value::list(std::move(v.Pending))},
      {"Error", ""},
  });
}

}  // namespace

// A code without an entry, "failed" among them, gives "Trigger fehlgeschlagen", so an unknown code
// is not itself shown. The German text is picked first and then translated, which makes it the key
// for the translation.
std::string triggerErrorText(std::string_view locale, std::string_view code) {
  // This code comes straight from the scope check in handleCockpitBackupNow; triggerErrorCode
  // never returns it.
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

// Knows the three codes handleCockpitBackupNowBulk sets when nothing was done. Any other value, or
// no bulk parameter at all, gives the empty text, which stands for no error.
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
  // Built before the permissions are read, because the page for a failed permission lookup needs
  // it as well.
  pageChrome c = core_.chromeFor(w, r, "Cockpit", "Überblick über Fleet-Status, Jobs und Sicherheit.", s, "cockpit");
  const Context& ctx = r.context();

  auto perms = core_.svc().permissions().BatchPermissions(ctx, s.Role, cockpitPermissionNames());
  // Without the rights there is no telling what may be loaded, so this failure ends the page
  // instead of emptying one panel.
  if (!perms.ok()) {
    log::printf("[cockpit] BatchPermissions: %v", perms.error());
    return core_.render(r, w, "cockpit.html",
                        Value::record({Field::embed(c.value()),
                                       {"BannerText", T(locale, "Alles im Soll")},
                                       {"Error", T(locale, "Berechtigungen konnten nicht geladen werden.")}}));
  }
  const cockpitRights rights = cockpitRightsOf(*perms);
  const http::Values& q = r.query();
  // Reads back what the actions put into their redirects, such as triggered=backup_now or
  // trigger_error=no_online_agent, with db naming the database concerned.
  const cockpitActionEcho echo =
      decodeCockpitActionEcho(locale, q.get("triggered"), q.get("trigger_error"), q.get("db"));
  const authifadapter::DatabaseScope scope = core_.databaseScope(r, "cockpit");
  cockpitSources src = loadCockpitSources(core_, ctx, locale, q, s.TenantID, scope, rights);
  // Read once, after the loading, so that the ages in the health rows, the drills and the oldest
  // backup are measured against the same moment.
  const TimePoint now = core_.clock().now();
  cockpitView view = buildCockpitView(locale, now, rights, echo, scope, src);
  core_.render(r, w, "cockpit.html", cockpitPageValue(c, locale, q, now, rights, echo, src, view));
}

}  // namespace pellomar::api
