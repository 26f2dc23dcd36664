// Restore requests of operators (the PITR page) and scripts (the token
// API) for MySQL and MariaDB databases. The rules (window, binlog and GTID
// continuity, confirmation, one active restore) are the restore requests'
// use case's (internal/pitrrequest); both paths call it and differ in
// their answers' form and in a few texts.
#include <nlohmann/json.hpp>

#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// The defaults double as the values of absent fields. CSRF matters on the console's path only; the
// token API's path never looks at it.
struct restoreRequest {
  std::string TargetTime;
  bool DryRun = false;
  std::string Confirm;
  std::string CSRF;
};

// The request from `body` when the caller has read it, else from the
// request's own body.
std::optional<restoreRequest> readRequest(http::Request& r, std::optional<std::string_view> body) {
  // Only one source is read: a body that the caller has consumed is no longer available from `r`,
  // so it must come in as `body`. Both ways keep the same size limit.
  auto doc = body ? platform::json::parse(*body, kMySQLJobBodyLimit)
                  : platform::json::parse_reader(r.body(), kMySQLJobBodyLimit);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto t = platform::json::get_optional_string(*doc, "target_time");
  auto d = platform::json::get_optional_bool(*doc, "dry_run");
  auto c = platform::json::get_optional_string(*doc, "confirm_database_name");
  auto x = platform::json::get_optional_string(*doc, "csrf");
  // An absent field is fine and takes its default below, but a field whose getter reports an error
  // rejects the whole request. An unusable dry_run therefore can't fall back to false and start a
  // real restore.
  if (!t.ok() || !d.ok() || !c.ok() || !x.ok()) return std::nullopt;
  return restoreRequest{t->value_or(""), d->value_or(false), c->value_or(""), x->value_or("")};
}

}  // namespace

// The steps both paths share. `console` chooses the console's answers
// (pitrJSONError with translated texts, its own checks and audit record)
// over the API's (writeAPIErrorV1, fixed German texts).
void MySQLPITRRoutes::runMySQLRestoreRequest(http::ResponseWriter& w, http::Request& r, const adminSession* session,
                                             const UUID& tenant, const UUID& database,
                                             const authifadapter::DatabaseRow& row,
                                             std::optional<std::string_view> body) {
  // The session's presence is the only switch between the two paths, so every `*session` below has
  // to stay behind `console`.
  const bool console = session != nullptr;
  const std::string locale = console ? localeFromContext(r) : std::string("de");
  // The two helpers take text and status in opposite order; going through this lambda keeps the
  // calls below uniform.
  auto answer = [&](int status, const std::string& text) {
    if (console) return pitrJSONError(w, text, status);
    writeAPIErrorV1(w, status, text);
  };
  auto req = readRequest(r, body);
  if (!req) return answer(400, console ? web::T(locale, "Ungültiger Request-Body.") : "Ungültiger Request-Body.");
  // The token travels inside the JSON body, so the check can't come before parsing; it must come
  // before Submit, or a request without a valid token could be queued. It writes its own answer
  // when it fails, hence the bare return.
  if (console && !core_.requireCSRFJSON(w, r, req->CSRF)) return;
  // TargetTime goes in as the text received; the parsed time comes back in the result and is what
  // the audit record and the answer show. Lenient is set for the console alone, so the token API
  // gets the stricter handling.
  auto job = requests_.Submit(r.context(), {.Tenant = tenant,
                                            .Database = database,
                                            .DatabaseName = row.Name,
                                            .engine = pitrrequest::Engine::MySQL,
                                            .TargetTime = req->TargetTime,
                                            .Confirm = req->Confirm,
                                            .DryRun = req->DryRun,
                                            .Lenient = console});
  if (!job.ok()) {
    const int status = restoreRequestStatus(job.error());
    // Only failures on the server's side are logged; a refusal with a 4xx status is explained to
    // the caller and leaves no log line here.
    if (status >= 500) {
      log::printf("%s (tenant=%s db=%s): %v", console ? "[pitr] mysql" : "[api/v1/pitr/restore] MySQL", tenant.str(),
                  database.str(), job.error());
    }
    return answer(status, restoreRequestText(job.error(), pitrrequest::Engine::MySQL, !console, locale));
  }
  // Reached only after Submit succeeded, so refused requests leave no audit record here. Dry runs
  // are recorded too, under an action name of their own, and the record carries the time as
  // parsed, not as typed.
  if (console) {
    core_.auditAdmin(r, job->DryRun ? "pitr.dry_run" : "pitr.restore",
                     {{"database_id", database.str()},
                      {"database_name", row.Name},
                      {"engine", row.Engine},
                      {"target_time", ptext::format_rfc3339_nano(job->TargetTime)},
                      {"job_id", job->JobID.str()},
                      {"dry_run", job->DryRun},
                      {"status", job->Status},
                      {"base_gtid_executed", job->BaseGTIDExecuted}},
                     *session);
  }
  writeMySQLRequested(w, *job, console, locale);
}

// The keys are written in alphabetical order, with `message` between job_id and segments_after; a
// new field should go in at its sorted place to keep that. Apart from `message`, both paths get
// the same fields.
void MySQLPITRRoutes::writeMySQLRequested(http::ResponseWriter& w, const pitrrequest::Requested& job, bool console,
                                          std::string_view locale) {
  platform::json::Writer j;
  j.begin_object();
  j.field("base_gtid_executed", job.BaseGTIDExecuted);
  j.field("basebackup_id", job.BasebackupID.str());
  j.field("dry_run", job.DryRun);
  j.field("job_id", job.JobID.str());
  if (console) {
    std::string message;
    // The message has three cases. A real request is told that the agent will pick it up. A dry
    // run with FilesAfter 0 is told that the restore would run to the newest position available,
    // as no segment lies after the target time. With FilesAfter 3 it says that three segments
    // would be skipped.
    if (!job.DryRun) {
      message = web::T(locale, "PITR-Restore angefordert. Der Agent holt den Auftrag beim nächsten Heartbeat ab.");
    } else if (job.FilesAfter == 0) {
      message = web::T(locale,
                       "Dry-Run erfolgreich. Kein Binlog-Segment nach der Zielzeit — dies ist ein Restore an die "
                       "neueste verfügbare Binlog-Position (GTID-Basis %s). Erneut ohne dry_run übermitteln, um den "
                       "Restore zu starten.",
                       job.BaseGTIDExecuted);
    } else {
      message = web::T(locale,
                       "Dry-Run erfolgreich. %d Binlog-Segment(e) nach der Zielzeit würden übersprungen. GTID-Basis "
                       "%s deckt den Replay-Start. Erneut ohne dry_run übermitteln, um den Restore zu starten.",
                       job.FilesAfter, job.BaseGTIDExecuted);
    }
    j.field("message", message);
  }
  j.key("segments_after");
  j.int64(job.FilesAfter);
  j.field("status", job.Status);
  j.field("target_time", ptext::format_rfc3339_nano(job.TargetTime));
  j.end_object();
  // A dry run is complete with this answer, hence 200; a real restore has only been accepted and
  // still waits for the agent, hence 202.
  writeJSON(w, job.DryRun ? 200 : 202, j.take());
}

// The tenant comes from the session, not from the row or the request, so Submit works within the
// tenant the operator is signed in to.
void MySQLPITRRoutes::handleMySQLPITRRestore(http::ResponseWriter& w, http::Request& r, const adminSession& s,
                                             const UUID& database, const authifadapter::DatabaseRow& row,
                                             std::optional<std::string_view> body) {
  runMySQLRestoreRequest(w, r, &s, s.TenantID, database, row, body);
}

// The null session selects the API's answers and skips the CSRF check and the audit record of the
// shared steps. With no `body` passed, readRequest reads the request's own, so the caller must not
// have consumed it.
void MySQLPITRRoutes::doAPIPITRRestoreMySQL(http::ResponseWriter& w, http::Request& r, const apiTokenIdentity& id,
                                            const UUID& database, const authifadapter::DatabaseRow& row) {
  runMySQLRestoreRequest(w, r, nullptr, id.TenantID, database, row, std::nullopt);
}

}  // namespace pellomar::api
