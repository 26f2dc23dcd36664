/*
 * Handles the form posts that control existing jobs or trigger new ones, and sets up the route
 * table and the executor for approved drills. The control posts share one handler: it checks the
 * form, then the database scope, runs the store operation, writes the audit entry and only then
 * answers. Backup and restore-test triggers keep that order too. A drill is merely filed as an
 * approval request, and its job is created later, when the registered executor runs. Store errors
 * become statuses and German texts through static tables, searched from the top.
 */
#include <utility>
#include <vector>

#include "internal/api/core/respond.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::api {

using authifadapter::TriggerResult;
using platform::id::UUID;
using tmpl::Field;
using tmpl::Value;

namespace {

namespace ad = authifadapter;

// err points at a sentinel that is compared through is(), not by its text, so messages in the
// store can change freely.
struct errorLine {
  const Sentinel* err;
  int status;
  const char* message;
};

// Per control: its audit action and log tag, its redirect, and how its
// errors answer, the first that matches deciding.
struct controlRule {
  const char* action;
  const char* redirect;
  std::vector<errorLine> errors;
  // The body of the 500 answer for an error that matches no line in errors.
  const char* otherwise;
};

// op is the numeric value of Control and is used directly as the index. The entries must therefore
// stay in the order of that enum, and a new control needs its entry at the matching position.
const controlRule& ruleOf(int op) {
  // Built on the first call, an initialisation the language guards against concurrent calls. The
  // references handed out stay valid until the program ends.
  static const controlRule rules[] = {
      {"jobs.cancel",
       "/admin/jobs?action=cancelled",
       {{&ad::ErrJobNotFound, 404, "Job nicht gefunden."},
        {&ad::ErrJobNotCancellable, 409, "Job kann nicht abgebrochen werden (bereits abgeschlossen)."},
        {&ad::ErrUnknownJobType, 400, "Unbekannter Job-Typ."}},
       "Abbruch fehlgeschlagen."},
      {"jobs.pause",
       "/admin/jobs?action=paused",
       {{&ad::ErrJobNotPausable, 409, "Dieser Job-Typ ist nicht pausierbar."},
        {&ad::ErrJobAlreadyFinished, 409, "Job kann nicht pausiert werden (bereits abgeschlossen)."},
        {&ad::ErrJobNotFound, 404, "Job nicht gefunden."},
        {&ad::ErrUnknownJobType, 400, "Unbekannter Job-Typ."}},
       "Pause fehlgeschlagen."},
      {"jobs.resume",
       "/admin/jobs?action=resumed",
       {{&ad::ErrJobNotFound, 404, "Job nicht gefunden."},
        {&ad::ErrJobAlreadyFinished, 409, "Job kann nicht fortgesetzt werden (bereits abgeschlossen)."},
        {&ad::ErrUnknownJobType, 400, "Unbekannter Job-Typ."}},
       "Fortsetzen fehlgeschlagen."},
      {"jobs.retry",
       "/admin/jobs?action=retried",
       {{&ad::ErrJobNotRetryable, 409, "Job kann nicht wiederholt werden."},
        {&ad::ErrTriggerBackupRequestPending, 409, "Für diese Datenbank existiert bereits eine pending Anfrage."},
        {&ad::ErrTriggerJobAlreadyQueued, 409, "Für diese Datenbank läuft bereits ein Job."},
        {&ad::ErrJobNotFound, 404, "Job nicht gefunden."},
        {&ad::ErrUnknownJobType, 400, "Unbekannter Job-Typ."}},
       "Wiederholung fehlgeschlagen."},
  };
  return rules[op];
}

// line is the short headline, which an approval outcome shows on its own; detail is the
// explanation that goes below it on the trigger page together with status.
struct triggerRule {
  const Sentinel* err;
  const char* line;
  int status;
  const char* detail;
};
// No row uses status 500. renderTriggerError relies on that to tell an unexpected error from one
// listed here, so a row with 500 would also be logged as unexpected.
const triggerRule kTriggerRules[] = {
    {&ad::ErrTriggerDatabaseNotFound, "Datenbank nicht gefunden oder nicht aktiv", 404,
     "Die gewählte Datenbank existiert nicht, gehört zu einem anderen Tenant oder ist nicht im Status 'aktiv'."},
    {&ad::ErrTriggerEngineNotSupported, "Engine nicht unterstützt", 422,
     "Drill unterstützt PostgreSQL, MySQL und MariaDB. Andere Engines können nicht getrillt werden."},
    {&ad::ErrTriggerNoSuccessfulBackup, "Kein erfolgreiches Backup vorhanden", 422,
     "Drill benötigt ein existierendes, erfolgreiches Backup. Bitte zuerst einen regulären Backup-Zyklus abwarten."},
    {&ad::ErrTriggerJobAlreadyQueued, "Job läuft bereits", 409,
     "Für diese Datenbank ist bereits ein Drill in der Queue oder läuft. Bitte Abschluss abwarten."},
    {&ad::ErrTriggerNoOnlineAgent, "Kein Agent online", 422,
     "Die Datenbank hat keinen registrierten Agent oder der Agent wurde seit über 3 Minuten nicht gesehen. Agent "
     "starten oder Heartbeat abwarten."},
    {&ad::ErrTriggerWrongLifecycle, "Datenbank nicht im Status 'aktiv'", 409,
     "Restore-Test kann nur aus dem Status 'aktiv' heraus gestartet werden."},
    {&ad::ErrTriggerBackupRequestPending, "Sofort-Backup bereits angefordert", 409,
     "Für diese Datenbank existiert bereits eine pending Sofort-Backup-Anfrage. Bitte Abschluss abwarten, bevor eine "
     "neue Anfrage gestellt wird."},
    {&ad::ErrTriggerArtifactNotFound, "Backup-Artefakt nicht auffindbar", 422,
     "Die Backup-Datei ist weder im konfigurierten Speicherziel noch im Console-Storage vorhanden. Drill kann nicht "
     "starten — erst prüfen, ob der Agent das Artefakt erfolgreich geschrieben hat."},
    {&ad::ErrTriggerArtifactChecksum, "Backup-Artefakt beschädigt", 422,
     "Die Prüfsumme der Backup-Datei am Speicherziel weicht von der beim Schreiben gemeldeten ab. Das Artefakt ist "
     "korrumpiert oder manipuliert — Drill abgebrochen."},
};

// Returns a pointer into the static table, or null when no row matches; both callers then supply
// their own fallback.
const triggerRule* triggerRuleOf(const Error& err) {
  for (const triggerRule& t : kTriggerRules) {
    if (is(err, *t.err)) return &t;
  }
  return nullptr;
}

}  // namespace

std::string triggerErrorLine(const Error& err) {
  const triggerRule* t = triggerRuleOf(err);
  return t ? t->line : "Trigger fehlgeschlagen";
}

// ErrTriggerNoOnlineAgent, for example, gives 422 with its detail text. An error without a row
// gives 500 with a general text, and its own message does not reach the user.
triggerErrorAnswer triggerErrorStatus(const Error& err) {
  const triggerRule* t = triggerRuleOf(err);
  if (t == nullptr) return {500, "Der Job konnte nicht angelegt werden. Bitte Logs prüfen."};
  return {t->status, t->detail};
}

JobsRoutes::JobsRoutes(ServerCore& core, restoretodb::Store restoreToDB, tablepitr::Store tablePITR)
    : core_(core), restoreToDB_(std::move(restoreToDB)), tablePITR_(std::move(tablePITR)) {
  // The callback keeps this, so the object must stay at its address while alerting_ is in use. The
  // alert store is fetched on each call.
  alerting_.listAlertRules = [this](const Context& ctx, const UUID& tenant) {
    return core_.svc().alerts().listAlertRules(ctx, tenant);
  };
}

// Both stops are cancelled before the first join, so the threads wind down side by side and not
// one after the other. joinable() skips a thread that was never started. The joins must finish
// before the members are destroyed.
JobsRoutes::~JobsRoutes() {
  autoDrillStop_.cancel();
  watchdogStop_.cancel();
  if (autoDrill_.joinable()) autoDrill_.join();
  if (watchdog_.joinable()) watchdog_.join();
}

RouteTable JobsRoutes::routes() {
  using J = JobsRoutes;
  // Binds a member function to this object, so the returned table may be used only while the
  // object lives.
  auto h = [this](void (J::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  // A drill's approval reads the whole artifact later, not here: no form of
  // this feature needs more than the default deadlines.
  return {
      {"POST /admin/jobs/cancel", Guard::Permission, "jobs.manage", h(&J::handleJobsCancel)},
      {"POST /admin/jobs/pause", Guard::Permission, "jobs.manage", h(&J::handleJobsPause)},
      {"POST /admin/jobs/resume", Guard::Permission, "jobs.manage", h(&J::handleJobsResume)},
      {"POST /admin/jobs/retry", Guard::Permission, "jobs.manage", h(&J::handleJobsRetry)},
      {"POST /admin/jobs/trigger", Guard::Permission, "jobs.trigger", h(&J::handleJobsTrigger)},
      {"GET /admin/jobs/{id}/proof.pdf", Guard::Permission, "jobs.read", h(&J::handleJobProofPDF)},
      {"GET /admin/jobs", Guard::Permission, "jobs.read", h(&J::handleJobsPage)},
      {"GET /admin/jobs/{id}", Guard::Permission, "jobs.read", h(&J::handleJobDetailPage)},
      {"POST /admin/databases/auto-drill", Guard::Permission, "databases.write", h(&J::handleAutoDrillToggle)},
  };
}

void JobsRoutes::handleJobsCancel(http::ResponseWriter& w, http::Request& r) { handleControl(w, r, Control::Cancel); }
void JobsRoutes::handleJobsPause(http::ResponseWriter& w, http::Request& r) { handleControl(w, r, Control::Pause); }
void JobsRoutes::handleJobsResume(http::ResponseWriter& w, http::Request& r) { handleControl(w, r, Control::Resume); }
void JobsRoutes::handleJobsRetry(http::ResponseWriter& w, http::Request& r) { handleControl(w, r, Control::Retry); }

// Malformed forms are refused before anything is audited. After that, a scope refusal, a failure
// and a success each leave one audit entry, written before the answer. The job type is passed on
// as sent; each rule maps ErrUnknownJobType to 400.
void JobsRoutes::handleControl(http::ResponseWriter& w, http::Request& r, Control op) {
  const adminSession& s = sessionFromRequest(r);
  const controlRule& rule = ruleOf(static_cast<int>(op));
  const std::string jobType(r.form_value("job_type"));
  const std::string jobID(r.form_value("job_id"));
  if (jobType.empty() || jobID.empty()) return http::write_text(w, 400, "Job-Typ oder ID fehlt.");
  auto id = UUID::parse(jobID);
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Job-ID.");
  const Context& ctx = r.context();
  auto& svc = core_.svc();
  nlohmann::json details = {{"job_type", jobType}, {"job_id", jobID}};

  // A job whose lookup fails is left to the operation, which answers for
  // it the same way.
  if (auto ref = svc.jobControls().lookupJobStatus(ctx, s.TenantID, jobType, *id);
      ref.ok() && !core_.mayActOnDatabase(r, ref->DatabaseID.value_or(UUID()), rule.action)) {
    // The audit entry names the scope as the real reason, while the response pretends that the job
    // does not exist.
    details["status"] = "failed";
    details["error"] = "scope";
    core_.auditAdmin(r, rule.action, details, s);
    // As for a missing job: a scoped member learns nothing of the jobs of
    // other databases.
    return http::write_text(w, 404, "Job nicht gefunden.");
  }

  // st starts out ok and is replaced by the operation's result. A successful retry leaves it
  // untouched and fills retried instead, so both have to be read together below.
  Status st;
  std::optional<TriggerResult> retried;
  switch (op) {
    case Control::Cancel:
      st = svc.jobControls().CancelJob(ctx, s.TenantID, jobType, *id);
      break;
    case Control::Pause:
      st = svc.jobControls().PauseJob(ctx, s.TenantID, jobType, *id);
      break;
    case Control::Resume:
      st = svc.jobControls().ResumeJob(ctx, s.TenantID, jobType, *id);
      break;
    // Retry is the one control that returns a value, so its result is split by hand into retried
    // or st.
    case Control::Retry: {
      auto res = svc.jobControls().RetryJob(ctx, s.TenantID, jobType, *id, s.UserID.str());
      if (res.ok()) {
        retried = *res;
      } else {
        st = res.error();
      }
      break;
    }
  }
  // A retry can succeed without starting a job, when it needs an approval first. JobID then holds
  // the id of the approval request, so it is audited under another key and the redirect leads to
  // the approval page.
  const bool approval = retried && retried->Status == ad::kRetryApprovalRequired;
  details["status"] = st.ok() ? (approval ? "approval_required" : "ok") : "failed";
  details["error"] = st.ok() ? "" : st.error().message();
  if (approval) {
    details["approval_request_id"] = retried->JobID.str();
  } else if (retried) {
    details["new_job_id"] = retried->JobID.str();
  }
  core_.auditAdmin(r, rule.action, details, s);
  // 303 makes the browser fetch the next page with GET, so reloading that page does not repeat the
  // operation.
  if (st.ok()) {
    if (approval) return http::redirect(w, r, "/admin/approval?result=requested", 303);
    return http::redirect(w, r, rule.redirect, 303);
  }
  log::printf("[%s] %s/%s: %v", rule.action, jobType, jobID, st.error());
  // ErrJobNotPausable during a pause, for example, ends here with 409; an error not listed for
  // this control falls through to the 500 below.
  for (const errorLine& e : rule.errors) {
    if (is(st.error(), *e.err)) return http::write_text(w, e.status, e.message);
  }
  http::write_text(w, 500, rule.otherwise);
}

// A drill ends in an approval request, while backup_now and restore_test go straight to the
// trigger store. The form and the scope are checked for the three kinds alike.
void JobsRoutes::handleJobsTrigger(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string kind(r.form_value("kind"));
  const std::string dbText(r.form_value("database_id"));
  const std::string agentID(r.form_value("agent_id"));
  // Later code depends on this check: kind becomes part of the audit action, and whatever is not
  // drill or backup_now is run as a restore test.
  if (kind != "drill" && kind != "backup_now" && kind != "restore_test") {
    return http::write_text(w, 400, "Unbekannter Job-Typ.");
  }
  if (dbText.empty()) return http::write_text(w, 400, "Datenbank-ID fehlt.");
  auto db = UUID::parse(dbText);
  if (!db.ok()) return http::write_text(w, 400, "Ungültige Datenbank-ID.");
  const Context& ctx = r.context();
  auto& svc = core_.svc();
  // Checked before the kinds part ways, so a drill request cannot be filed for a database outside
  // the member's scope either. The form's values go back into the page.
  if (!core_.mayActOnDatabase(r, *db, "jobs.trigger")) {
    return renderTriggerPage(w, r, s, 403,
                             {kind, dbText, agentID, "Keine Berechtigung für diese Datenbank",
                              "Ihr Konto ist auf andere Datenbanken beschränkt (Scope)."});
  }

  if (kind == "drill") {
    // The request is filed for the database it names: only one of the
    // tenant's own may be named, or another tenant's approvers would see
    // (and could approve) a drill of a database that is not theirs.
    if (auto owned = svc.databases().GetDatabaseForTenant(ctx, s.TenantID, *db); !owned.ok()) {
      if (is(owned.error(), authifadapter::ErrDatabaseNotFound)) {
        return http::write_text(w, 404, "Datenbank nicht gefunden.");
      }
      log::printf("[jobs.trigger] drill database lookup: %v", owned.error());
      return http::write_text(w, 500, "Freigabe-Antrag konnte nicht erstellt werden.");
    }
    // Only the request is stored here. It carries the database as its resource and the agent in
    // its details; the executor in registerApprovalActions starts the drill.
    auto req = svc.approvals().CreateApprovalRequest(ctx, s.TenantID, s.UserID, "drill", "database", db->str(),
                                                     nlohmann::json{{"kind", "drill"}, {"agent_id", agentID}});
    if (!req.ok()) {
      log::printf("[jobs.trigger] drill approval request failed: %v", req.error());
      return http::write_text(w, 500, "Freigabe-Antrag konnte nicht erstellt werden.");
    }
    core_.auditAdmin(
        r, "jobs.trigger.drill.requested",
        {{"kind", "drill"}, {"database_id", db->str()}, {"agent_id", agentID}, {"status", "approval_required"}}, s);
    return http::redirect(w, r, "/admin/approval?result=requested", 303);
  }

  auto res = kind == "backup_now" ? svc.jobTriggers().TriggerBackupNow(ctx, s.TenantID, *db, s.UserID.str())
                                  : svc.jobTriggers().TriggerRestoreTest(ctx, s.TenantID, *db);
  // Built before the outcome is examined, so success and failure share the same fields and differ
  // only in the job or the error added below.
  nlohmann::json details = {
      {"kind", kind}, {"database_id", db->str()}, {"agent_id", agentID}, {"status", res.ok() ? "ok" : "failed"}};
  if (res.ok()) {
    details["job_id"] = res->JobID.str();
    details["job_type"] = res->JobType;
  } else {
    details["error"] = res.error().message();
  }
  core_.auditAdmin(r, "jobs.trigger." + kind, details, s);
  // Comes after the audit entry, so failed triggers are recorded as well.
  if (!res.ok()) return renderTriggerError(w, r, kind, dbText, s, agentID, res.error());
  http::redirect(
      w, r, kind == "backup_now" ? "/admin/jobs?triggered=backup_now" : "/admin/databases?success=review_queued", 303);
}

// The views are copied into strings for the page data, so the page does not depend on the caller's
// buffers.
void JobsRoutes::renderTriggerError(http::ResponseWriter& w, http::Request& r, std::string_view kind,
                                    std::string_view databaseID, const adminSession& s, std::string_view agentID,
                                    const Error& err) {
  const triggerErrorAnswer a = triggerErrorStatus(err);
  // Expected refusals such as a missing backup are not logged here; 500 marks an error that no
  // rule knows.
  if (a.Status == 500) log::printf("[jobs.trigger] %s error (db=%s): %v", kind, databaseID, err);
  renderTriggerPage(
      w, r, s, a.Status,
      {std::string(kind), std::string(databaseID), std::string(agentID), triggerErrorLine(err), a.Detail});
}

// Shared by the scope refusal and the trigger errors, which differ only in status and texts. The
// headline is also passed to the page chrome. The field names must match those that the template
// reads.
void JobsRoutes::renderTriggerPage(http::ResponseWriter& w, http::Request& r, const adminSession& s, int status,
                                   const jobsTriggerErrorData& d) {
  pageChrome c = core_.chromeFor(w, r, "Job-Trigger", d.Headline, s, "jobs");
  core_.renderStatus(r, w, "jobs_trigger_error.html",
                     Value::record({Field::embed(c.value()),
                                    {"Kind", d.Kind},
                                    {"DatabaseID", d.DatabaseID},
                                    {"AgentID", d.AgentID},
                                    {"Headline", d.Headline},
                                    {"Detail", d.Detail}}),
                     status);
}

// The executor keeps this, so the object must outlive any approval that can still call it.
void JobsRoutes::registerApprovalActions(ApprovalRoutes& approval) {
  approval.registerExecutor("drill", [this](const http::Request& r, const adminSession&, const ad::ApprovalRequest& req,
                                            const ad::DatabaseRow& db) {
    approvalOutcome out;
    // Uses the tenant of the request and the database row handed in; the session of the person who
    // approves is not consulted.
    auto res = core_.svc().jobTriggers().TriggerDrill(r.context(), req.TenantID, db.ID, core_.cfg().StorageBasePath);
    if (!res.ok()) {
      log::printf("[approval] drill execution failed (db=%s): %v", req.ResourceID, res.error());
      // Same headline as on the trigger page; the full error goes only to the log.
      out.Line = triggerErrorLine(res.error());
      return out;
    }
    out.Executed = true;
    // Hands the id of the new job back for the audit, so that the approval can be traced to the
    // drill it started.
    out.Audit = {{"job_id", res->JobID.str()}};
    return out;
  });
}

}  // namespace pellomar::api
