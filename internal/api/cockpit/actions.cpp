// The cockpit's three actions: back up one database now, retry a failed
// backup, back up every overdue database. Each answers 303 back to the
// cockpit with its outcome as a fixed code, never as text of its own.
#include <nlohmann/json.hpp>

#include "internal/api/cockpit/cockpit_routes.hpp"
#include "internal/api/core/bulk_forms.hpp"
#include "internal/authifadapter/bulk_actions.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/authifadapter/job_trigger_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace ad = authifadapter;
using platform::id::UUID;

namespace {

constexpr std::string_view kCockpit = "/admin/dashboard";

// The query goes into the URL as it stands, so callers pass only fixed codes, ids printed by
// UUID::str() or a finished query. The 303 makes the browser fetch the page with GET, so a reload
// does not post the action again.
void redirectCockpit(http::ResponseWriter& w, const http::Request& r, const std::string& query) {
  http::redirect(w, r, std::string(kCockpit) + "?" + query, 303);
}

}  // namespace

// The codes are the keys of triggerErrorText in cockpit.cpp; one added here without a text there
// shows as "Trigger fehlgeschlagen", just as "failed" does. The error's own message stays out of
// the URL.
std::string triggerErrorCode(const Error& err) {
  const std::pair<const Sentinel*, const char*> codes[] = {
      {&ad::ErrTriggerDatabaseNotFound, "database_not_found"},
      {&ad::ErrTriggerEngineNotSupported, "engine_not_supported"},
      {&ad::ErrTriggerNoSuccessfulBackup, "no_successful_backup"},
      {&ad::ErrTriggerJobAlreadyQueued, "job_already_queued"},
      {&ad::ErrTriggerNoOnlineAgent, "no_online_agent"},
      {&ad::ErrTriggerWrongLifecycle, "wrong_lifecycle"},
      {&ad::ErrTriggerBackupRequestPending, "backup_request_pending"},
      {&ad::ErrTriggerArtifactNotFound, "artifact_not_found"},
      {&ad::ErrTriggerArtifactChecksum, "artifact_checksum"},
  };
  for (const auto& [sentinel, code] : codes) {
    if (is(err, *sentinel)) return code;
  }
  return "failed";
}

// Tests the job errors first and leaves the rest to triggerErrorCode, so a retry that finds no
// agent online ends as "no_online_agent" like a fresh backup would.
std::string retryErrorCode(const Error& err) {
  if (is(err, ad::ErrJobNotRetryable)) return "not_retryable";
  if (is(err, ad::ErrJobNotFound)) return "job_not_found";
  if (is(err, ad::ErrUnknownJobType)) return "unknown_job_type";
  return triggerErrorCode(err);
}

// Fixed to German, whatever the reader's locale: ErrJobNotRetryable gives "Job kann nicht
// wiederholt werden".
std::string retryErrorLine(const Error& err) { return triggerErrorText("de", retryErrorCode(err)); }

void CockpitRoutes::handleCockpitBackupNow(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string raw = r.form_value("database_id");
  auto id = UUID::parse(raw);
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Datenbank-ID.");
  // Built from the parsed id, so nothing of the posted text itself reaches the URL.
  const std::string db = "&db=" + id->str();
  if (!core_.mayActOnDatabase(r, *id, "cockpit")) return redirectCockpit(w, r, "trigger_error=scope" + db);

  auto res = core_.svc().jobTriggers().TriggerBackupNow(r.context(), s.TenantID, *id, s.UserID.str());
  nlohmann::json details = {{"kind", "backup_now"}, {"database_id", id->str()}};
  // A failed attempt is recorded as well. The full message goes into the audit entry, while the
  // redirect carries only the code; the entry has to be written first, since the redirect returns.
  if (!res.ok()) {
    details["status"] = "failed";
    details["error"] = res.error().message();
    core_.auditAdmin(r, "cockpit.backup_now", details, s);
    return redirectCockpit(w, r, "trigger_error=" + triggerErrorCode(res.error()) + db);
  }
  details["status"] = "ok";
  details["job_id"] = res->JobID.str();
  core_.auditAdmin(r, "cockpit.backup_now", details, s);
  redirectCockpit(w, r, "triggered=backup_now" + db);
}

void CockpitRoutes::handleCockpitRetry(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  const std::string jobType = r.form_value("job_type");
  const std::string jobID = r.form_value("job_id");
  if (jobType.empty() || jobID.empty()) return http::write_text(w, 400, "Job-Typ oder ID fehlt.");
  auto id = UUID::parse(jobID);
  if (!id.ok()) return http::write_text(w, 400, "Ungültige Job-ID.");
  // The posted database only picks the row that shows the outcome.
  auto posted = UUID::parse(r.form_value("database_id"));
  // Without a valid database id the redirect carries no db, so the outcome is not tied to a row;
  // the retry itself goes on.
  const std::string db = posted.ok() ? "&db=" + posted->str() : "";

  // The scope is the job's own database, not the one the form names.
  auto ref = core_.svc().jobControls().lookupJobStatus(r.context(), s.TenantID, jobType, *id);
  if (!ref.ok()) {
    // A missing job and an unknown type are answers to what was posted, not faults of the console,
    // so only other errors reach the log.
    if (!is(ref.error(), ad::ErrJobNotFound) && !is(ref.error(), ad::ErrUnknownJobType)) {
      log::printf("[cockpit] lookupJobStatus(%s, %s): %v", jobType, id->str(), ref.error());
    }
    return redirectCockpit(w, r, "trigger_error=" + retryErrorCode(ref.error()) + db);
  }
  // A job of a database outside the member's scope is answered as a
  // missing one, so nothing of it shows.
  if (!ref->DatabaseID || !core_.mayActOnDatabase(r, *ref->DatabaseID, "cockpit")) {
    return redirectCockpit(w, r, "trigger_error=job_not_found" + db);
  }

  auto res = core_.svc().jobControls().RetryJob(r.context(), s.TenantID, jobType, *id, s.UserID.str());
  nlohmann::json details = {{"job_type", jobType}, {"job_id", jobID}};
  if (!res.ok()) {
    details["status"] = "failed";
    details["error"] = res.error().message();
    core_.auditAdmin(r, "cockpit.retry", details, s);
    return redirectCockpit(w, r, "trigger_error=" + retryErrorCode(res.error()) + db);
  }
  details["status"] = "ok";
  details["new_job_id"] = res->JobID.str();
  core_.auditAdmin(r, "cockpit.retry", details, s);
  // A retry shares the success code of handleCockpitBackupNow, so the cockpit reports both alike.
  redirectCockpit(w, r, "triggered=backup_now" + db);
}

void CockpitRoutes::handleCockpitBackupNowBulk(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // A form that cannot be read leaves this list empty, and the ids then come from database_ids
  // alone; with no id from either, the answer is bulk=empty.
  std::vector<std::string> listed;
  if (auto form = r.form(); form.ok()) listed = form->all("database_id");
  const std::vector<UUID> ids = parseBulkIDs(r.form_value("database_ids"), listed);
  if (ids.empty()) return redirectCockpit(w, r, "bulk=empty");
  const ad::BulkAction action{"backup_now"};
  auto result = core_.svc().BulkDatabaseAction(r.context(), s.TenantID, s.UserID, ids, action, -1, s.UserID.str());
  if (!result.ok()) {
    log::printf("[cockpit.bulk] BulkDatabaseAction(backup_now): %v", result.error());
    // Too many databases has a code of its own, as the member can mend it by choosing fewer;
    // cockpitBulkError names the limit of 500.
    return redirectCockpit(w, r, is(result.error(), ad::ErrBulkTooManyDatabases) ? "bulk=too_many" : "bulk=error");
  }
  auditBulkDatabaseAction(core_, r, s.UserID, action.value, *result, s.TenantID);
  redirectCockpit(w, r, bulkRedirectQuery(action.value, *result));
}

}  // namespace pellomar::api
