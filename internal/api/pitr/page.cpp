// The PITR page of one database and its status JSON for the signed-in
// browser: restore window, coverage ring, archive switch, anomaly, recent
// restore jobs and the restore form. Both only read; a load that fails
// leaves its section empty rather than failing the page.
#include "internal/anomaly/status.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/anomaly_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "web/coverage_value.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using platform::id::UUID;
using platform::tmpl::Field;
using platform::tmpl::Value;

namespace {

constexpr std::string_view kPageTitle = "Zeitpunkt wiederherstellen";

// Pairs a code from the query string with its German text. The text is not shown as it stands:
// pitrBannerText passes it through web::T for the reader's locale.
struct bannerCode {
  std::string_view code, text;
};
// Searched from the top for an exact match, so the first entry with a code wins. A form that
// redirects back with a new error code needs an entry here, or the reader gets just the generic
// error text.
constexpr bannerCode kErrorBanners[] = {
    {"pitr_confirm_required",
     "Bitte bestätige, dass die WAL-Archivierung für alle PostgreSQL-Datenbanken dieses Agents gilt."},
    {"pitr_scope_agent", kAgentScopeRefusal},
    {"wal_toggle_pg_only",
     "Die WAL-Archivierung lässt sich nur für PostgreSQL schalten. MySQL/MariaDB-PITR läuft über die "
     "Binlog-Archivierung des Agents."},
    {"pitr_pg_only", "PITR ist nur für PostgreSQL-Datenbanken verfügbar."},
    {"wal_no_agent", "Kein Agent zugewiesen — PITR erfordert einen verbundenen Agenten."},
    {"pitr_wal_save", "WAL-Konfiguration konnte nicht gespeichert werden."},
    {"pitr_agent_offline", "Agent ist nicht erreichbar."},
    {"pitr_agent_stale", "Agent hat sich zu lange nicht gemeldet."},
    {"pitr_bb_create", "Basebackup konnte nicht gestartet werden."},
    // The other codes the page's own forms send back.
    {"wal_save", "WAL-Konfiguration konnte nicht gespeichert werden."},
    {"pitr_bb_check", "Basebackup-Status konnte nicht geprüft werden."},
    {"pitr_bb_active", "Für diese Datenbank läuft bereits ein PITR-Basebackup."},
    {"pitr_target_replace",
     "Der Agent archiviert bereits eine andere Datenbank dieser Engine. Bestätige das Ersetzen des PITR-Ziels."},
    {"pitr_engine_unsupported", "PITR-Aktivierung wird für diese Engine nicht unterstützt."},
    {"pitr_activate_failed", "PITR-Aktivierung fehlgeschlagen."},
};
// A success code without an entry shows no banner at all, whereas an unknown error code still gets
// a generic one.
constexpr bannerCode kSuccessBanners[] = {
    {"pitr_activated", "PITR erfolgreich aktiviert. WAL-Archivierung und Basebackup gestartet."},
    {"pitr_rebasebackup", "Neues Basebackup gestartet."},
    {"wal_toggled", "WAL-Archivierung umgeschaltet."},
};

// Builds the records the template iterates over; the keys are the names it looks up, so renaming
// one here means renaming it there. No jobs gives a default Value instead of an empty list.
Value jobValues(const std::vector<pitrJobView>& jobs) {
  if (jobs.empty()) return Value();
  std::vector<Value> out;
  out.reserve(jobs.size());
  for (const pitrJobView& j : jobs) {
    out.push_back(Value::record({{"ID", j.ID},
                                 {"TargetTime", j.TargetTime},
                                 {"Status", j.Status},
                                 {"StatusLabel", j.StatusLabel},
                                 {"DryRun", j.DryRun},
                                 {"CreatedAt", j.CreatedAt}}));
  }
  return Value::list(std::move(out));
}

// Follows the same rule as jobValues: an empty vector becomes a default Value, so the template
// sees "nothing" in one form for jobs, signals and siblings.
Value stringList(const std::vector<std::string>& items) {
  if (items.empty()) return Value();
  std::vector<Value> out(items.begin(), items.end());
  return Value::list(std::move(out));
}

}  // namespace

// Looks the code up in the table that the error flag selects. The tables do not mix: "wal_toggled"
// passed as an error gives "Unbekannter Fehler.", and "pitr_pg_only" passed as a success gives an
// empty string. An empty code means no banner was asked for and returns before the lookup.
std::string pitrBannerText(std::string_view locale, bool error, std::string_view code) {
  if (code.empty()) return "";
  // The two arrays differ in length and therefore in type. Naming the dynamic span on one arm
  // gives the conditional a common type, to which the fixed-size span of the other arm converts.
  for (const bannerCode& b : error ? std::span<const bannerCode>(kErrorBanners) : std::span(kSuccessBanners)) {
    if (b.code == code) return web::T(locale, b.text);
  }
  // A code from the address is never echoed: a crafted link could make the
  // console appear to say anything.
  return error ? web::T(locale, "Unbekannter Fehler.") : "";
}

// Fetches the status once and derives both display texts from that same value, so flag, signals
// and times in one answer describe the same moment. The page and the status JSON both go through
// here.
pitrAnomalyView PITRRoutes::pitrAnomalyState(const Context& ctx, std::string_view engine, const UUID& tenant,
                                             const UUID& database) {
  const anomaly::dbAnomalyStatus st = core_.svc().anomalies().anomalyStatusForDB(ctx, engine, tenant, database);
  pitrAnomalyView v;
  v.HasAnomaly = st.HasAnomaly;
  v.Signals = st.Signals;
  v.LastClean = anomaly::cleanPointDisplay(st);
  v.FirstAnomaly = anomaly::anomalyFirstDisplay(st);
  return v;
}

// Loads the database row first, because everything after it depends on the row's engine, ID and
// agent; a failure there is the one that ends the request with an error. The remaining loads use
// db->ID from the row, not the path text, and the tenant from the session.
void PITRRoutes::handlePITRPage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string locale = localeFromContext(r);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) {
    return http::write_text(w, statusOf(db.error()), db.error().message());
  }
  const Context& ctx = r.context();
  auto may = core_.svc().permissions().HasPermission(ctx, s.Role, "jobs.trigger");
  // A permission lookup that fails counts as a refusal: canRestore becomes false, which also
  // switches off CanToggle and the activation prompt below.
  const bool canRestore = may.ok() && *may;
  const auto [window, reason] = computeRestoreWindow(r, db->Engine, s.TenantID, db->ID);
  const pitrAnomalyView anomaly = pitrAnomalyState(ctx, db->Engine, s.TenantID, db->ID);
  const walArchiveView archive = pitrWALArchiveView(ctx, s.TenantID, *db);
  const std::string label = web::EngineLabel(db->Engine);
  pageChrome c = core_.chromeFor(w, r, kPageTitle, db->Name + " (" + label + ")", s, "databases");
  c.PrimaryAction = pageAction{web::T(locale, "Zurück zu Datenbanken"), "/admin/databases", "secondary"};
  const std::vector<pitrJobView> jobs = recentPITRJobs(r, s.TenantID, db->ID);
  auto coverage = loadCoverage(ctx, db->Engine, s.TenantID, db->ID);
  // Stays at its defaults when the load fails, apart from a retention of 7 days, so the template
  // still gets a complete record. CoverageFailed tells it that these are not real figures.
  pitr::CoverageResult shown;
  if (coverage.ok())
    shown = *std::move(coverage);
  else
    shown.RetentionDays = 7;

  const std::string error(r.query().get("error")), success(r.query().get("success"));
  // The prompt needs all four conditions, since the query parameter can be typed by hand. With
  // ?activate=1 on a MySQL database, or on a PostgreSQL one with an empty AgentID, it stays
  // hidden.
  const bool showActivate =
      r.query().get("activate") == "1" && canRestore && db->Engine == "postgresql" && !db->AgentID.empty();
  // Filled just for the activation prompt, which lists the other PostgreSQL databases on the same
  // agent; an ordinary page view skips the query. A failed load is logged and leaves the list
  // empty.
  std::vector<Value> siblings;
  if (showActivate) {
    auto list = loadAgentSiblingPGDatabases(ctx, db->AgentID, s.TenantID, db->ID);
    if (!list.ok()) {
      log::printf("[pitr] loadAgentSiblingPGDatabases(%s): %v", db->AgentID, list.error());
    } else {
      // Databases outside the member's scope are not named; it may not
      // switch the archive then anyway.
      const authifadapter::DatabaseScope scope = core_.databaseScope(r, "pitr");
      // Filters by the member's scope one entry at a time. An ID that does not parse is put to the
      // scope as a default UUID, so a single bad row does not end the page.
      for (const pitrSiblingDB& sib : *list) {
        if (!scope.allows(UUID::parse(sib.ID).value_or(UUID()))) continue;
        siblings.push_back(Value::record({{"ID", sib.ID}, {"Name", sib.Name}, {"Engine", sib.Engine}}));
      }
    }
  }
  // Hands over both the raw codes and their translated texts. A missing window and an empty
  // sibling list are passed as default Values. CanToggle asks for the permission and the engine
  // but not for an agent, unlike ShowActivateConfirm. AskReplaceTarget depends on both query
  // parameters: ?error=pitr_target_replace without activate=1 shows the banner but not the
  // question.
  core_.render(
      r, w, "pitr_restore.html",
      Value::record({Field::embed(c.value()),
                     {"DatabaseID", db->ID.str()},
                     {"DatabaseName", db->Name},
                     {"Engine", db->Engine},
                     {"EngineLabel", label},
                     {"CanRestore", canRestore},
                     {"RestoreWindow",
                      window ? Value::record({{"Earliest", window->Earliest}, {"Latest", window->Latest}}) : Value()},
                     {"WindowReason", reason},
                     {"RecentJobs", jobValues(jobs)},
                     {"Coverage", web::CoverageValue(shown)},
                     {"CoverageFailed", !coverage.ok()},
                     {"WALArchiveToggle", archive.Toggle},
                     {"WALArchiveEnabled", archive.Enabled},
                     {"WALArchiveError", archive.Error},
                     {"BinlogArchiveError", archive.BinlogError},
                     {"CanToggle", canRestore && db->Engine == "postgresql"},
                     {"AgentID", db->AgentID},
                     {"HasAnomaly", anomaly.HasAnomaly},
                     {"LastClean", anomaly.LastClean},
                     {"AnomalySignals", stringList(anomaly.Signals)},
                     {"ShowActivateConfirm", showActivate},
                     {"ActivateSiblings", siblings.empty() ? Value() : Value::list(std::move(siblings))},
                     {"AskReplaceTarget", showActivate && error == "pitr_target_replace"},
                     {"Error", error},
                     {"Success", success},
                     {"ErrorText", pitrBannerText(locale, true, error)},
                     {"SuccessText", pitrBannerText(locale, false, success)}}));
}

// Uses the same loaders as the page for window, jobs and anomaly, so both agree on how these are
// worked out, but leaves out coverage and archive state. A failed database lookup is answered as
// JSON, with the same message and status the page would give as plain text.
void PITRRoutes::handlePITRStatus(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) {
    return pitrJSONError(w, db.error().message(), statusOf(db.error()));
  }
  const auto [window, reason] = computeRestoreWindow(r, db->Engine, s.TenantID, db->ID);
  const std::vector<pitrJobView> jobs = recentPITRJobs(r, s.TenantID, db->ID);
  const pitrAnomalyView anomaly = pitrAnomalyState(r.context(), db->Engine, s.TenantID, db->ID);
  platform::json::Writer j;
  j.begin_object();
  // This call and writeJobViews add their fields to the object opened just above, so they must
  // stay between its begin_object and end_object.
  writeStatusHead(j, *db, window, reason);
  writeJobViews(j, jobs);
  j.key("anomaly");
  j.begin_object();
  j.field("has_anomaly", anomaly.HasAnomaly);
  j.key("signals");
  // No signals is written as null, not as [], so a client has to accept both null and an array
  // under this key.
  if (anomaly.Signals.empty()) {
    j.null();
  } else {
    j.begin_array();
    for (const std::string& sig : anomaly.Signals) j.string(sig);
    j.end_array();
  }
  j.field("last_clean", anomaly.LastClean);
  // The JSON carries the first anomaly as well; the page fetches it through the same view but does
  // not pass it to its template.
  j.field("first_anomaly", anomaly.FirstAnomaly);
  j.end_object();
  j.end_object();
  w.set("Content-Type", "application/json; charset=utf-8");
  // The document is finished in memory before the status goes out, so nothing that happens while
  // building it can follow a 200 already sent.
  w.write_header(200);
  (void)w.write(j.take() + "\n");
}

}  // namespace pellomar::api
