// Restore requests of operators (the PITR page) and scripts (the token
// API) for MySQL and MariaDB databases: the target must lie in the restore
// window, the chain from the newest base backup before it must be whole in
// binlog files and GTIDs, a real restore needs the exact database name and
// no other active restore. A dry run is recorded as finished at once and
// never reaches an agent. Both paths take the same steps; they differ in
// their answers' form and in a few texts.
#include <nlohmann/json.hpp>

#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;
using Failure = mysqlpitr::restoreChainProof::Failure;

namespace {

struct restoreRequest {
  std::string TargetTime;
  bool DryRun = false;
  std::string Confirm;
  std::string CSRF;
};

// The request from `body` when the caller has read it, else from the
// request's own body.
std::optional<restoreRequest> readRequest(http::Request& r, std::optional<std::string_view> body) {
  auto doc = body ? platform::json::parse(*body, kMySQLJobBodyLimit)
                  : platform::json::parse_reader(r.body(), kMySQLJobBodyLimit);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto t = platform::json::get_optional_string(*doc, "target_time");
  auto d = platform::json::get_optional_bool(*doc, "dry_run");
  auto c = platform::json::get_optional_string(*doc, "confirm_database_name");
  auto x = platform::json::get_optional_string(*doc, "csrf");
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
  const bool console = session != nullptr;
  const std::string locale = console ? localeFromContext(r) : std::string("de");
  const std::string_view logTag = console ? "[pitr] mysql " : "[api/v1/pitr/restore] MySQL ";
  const Context& ctx = r.context();
  auto fail = [&](int status, std::string_view german, std::string_view detail = {}) {
    if (console) return pitrJSONError(w, web::T(locale, german) + std::string(detail), status);
    writeAPIErrorV1(w, status, std::string(german) + std::string(detail));
  };

  auto req = readRequest(r, body);
  if (!req) return fail(400, "Ungültiger Request-Body.");
  if (console && !core_.requireCSRFJSON(w, r, req->CSRF)) return;
  if (console ? ptext::trim_space(req->TargetTime).empty() : req->TargetTime.empty()) {
    return fail(400, console ? "Zielzeit fehlt." : "target_time fehlt.");
  }
  auto parsed = ptext::parse_rfc3339(req->TargetTime);
  if (!parsed.ok()) {
    return fail(400, console ? "Zielzeit muss RFC3339 mit Zeitzone sein (z. B. 2026-09-23T14:30:00Z)."
                             : "target_time muss RFC3339 mit Zeitzone sein.");
  }
  const TimePoint target = *parsed;

  const mysqlpitr::MySQLBinlogStore binlogs(core_.pool());
  auto window = binlogs.RestoreWindow(ctx, tenant, database);
  if (!window.ok()) {
    if (console) {
      log::printf("[pitr] mysql RestoreWindow (tenant=%s db=%s): %v", tenant.str(), database.str(), window.error());
    } else {
      log::printf("[api/v1/pitr/restore] MySQL RestoreWindow: %v", window.error());
    }
    return fail(500, "Wiederherstellungsfenster konnte nicht berechnet werden.");
  }
  if (!window->ok()) {
    // The window's reason reaches the user as it is.
    if (window->Reason.empty()) return fail(422, "Kein gültiges Wiederherstellungsfenster verfügbar.");
    if (console) return pitrJSONError(w, window->Reason, 422);
    return writeAPIErrorV1(w, 422, window->Reason);
  }
  if (target < window->Start || target > window->End) {
    const std::string_view german = "Zielzeit liegt außerhalb des Wiederherstellungsfensters (%s bis %s).";
    const std::string from = ptext::format_rfc3339_nano(window->Start), to = ptext::format_rfc3339_nano(window->End);
    if (console) return pitrJSONError(w, web::T(locale, german, from, to), 422);
    return writeAPIErrorV1(w, 422, strf(german, from, to));
  }
  auto any = binlogs.HasSegments(ctx, tenant, database);
  if (!any.ok()) {
    log::printf("%sListSegments: %v", logTag, any.error());
    return fail(500, "Binlog-Segmentliste konnte nicht geladen werden.");
  }
  if (!*any) return fail(422, "Keine Binlog-Segmente für diese Datenbank vorhanden.");
  auto found = binlogs.FindSegmentForTime(ctx, tenant, database, target);
  if (!found.ok()) {
    log::printf("%sFindSegmentForTime: %v", logTag, found.error());
    return fail(500, "Binlog-Segment-Suche fehlgeschlagen.");
  }
  if (console && !found->Covering) {
    auto timed = binlogs.HasLastEventTimes(ctx, tenant, database);
    if (!timed.ok()) {
      log::printf("%sListSegments: %v", logTag, timed.error());
      return fail(500, "Binlog-Segmentliste konnte nicht geladen werden.");
    }
    if (*timed) return fail(422, "Kein Binlog-Segment deckt die gewählte Zielzeit.");
  }
  auto base = mysqlpitr::MySQLBasebackupStore(core_.pool()).LatestUploadedBeforeTime(ctx, tenant, database, target);
  if (!base.ok()) {
    if (is(base.error(), platform::pg::ErrNoRows)) return fail(422, "Kein Basebackup vor der Zielzeit vorhanden.");
    log::printf("%sLatestUploadedBeforeTime: %v", logTag, base.error());
    return fail(500, "Basebackup-Suche fehlgeschlagen.");
  }
  if (ptext::trim_space(base->GTIDExecuted).empty()) {
    return fail(422, console ? "Basebackup ohne GTID-Koordinate — bitte einen neuen PITR-Basebackup erstellen lassen."
                             : "Basebackup ohne GTID-Koordinate.");
  }
  const mysqlpitr::restoreChainProof proof =
      mysqlpitr::ProveRestoreChain(ctx, binlogs, tenant, database, *base, found->Covering);
  switch (proof.Failed) {
    case Failure::None:
      break;
    case Failure::ListFailed:
      log::printf("%sListSegments: %v", logTag, proof.Detail);
      return fail(500, "Binlog-Segmentliste konnte nicht geladen werden.");
    case Failure::NoFiles:
      return fail(422, "Keine Binlog-Segmente für diese Datenbank vorhanden.");
    case Failure::BadCoordinate:
      return fail(422, "Binlog-Koordinate des Basebackups konnte nicht geparst werden.");
    case Failure::BinlogGap:
      return fail(422, "Binlog-Lücke zwischen Basebackup und Zielzeit: ", proof.Detail);
    case Failure::GTIDGap:
      return fail(422, "GTID-Lücke zwischen Basebackup und Zielzeit: ", proof.Detail);
  }
  const std::string_view active = "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.";
  if (!req->DryRun) {
    const std::string_view confirm = console ? ptext::trim_space(req->Confirm) : std::string_view(req->Confirm);
    if (confirm != row.Name) {
      return fail(400, console ? "Bestätigung fehlt oder falsch — bitte exakten Datenbanknamen eingeben."
                               : "Bestätigung fehlt oder falsch — exakten Datenbanknamen in confirm_database_name "
                                 "eingeben.");
    }
    auto busy = core_.svc().HasActiveMySQLPITRJob(ctx, tenant, database);
    if (!busy.ok()) {
      log::printf(console ? "[pitr] HasActiveMySQLPITRJob: %v" : "[api/v1/pitr/restore] HasActiveMySQLPITRJob: %v",
                  busy.error());
      return fail(500, "Bestehende Jobs konnten nicht geprüft werden.");
    }
    if (*busy) return fail(409, active);
  }
  auto job = mysqlpitr::MySQLRestoreJobStore(core_.pool())
                 .CreateJob(ctx, {.TenantID = tenant,
                                  .DatabaseID = database,
                                  .DatabaseName = row.Name,
                                  .TargetTime = target,
                                  .BaseGTIDExecuted = base->GTIDExecuted,
                                  .BasebackupID = base->ID,
                                  .DryRun = req->DryRun,
                                  .Status = req->DryRun ? "dry_run_complete" : "pending"});
  if (!job.ok()) {
    // A second request between the check and the insert: the index lets
    // one through.
    if (is(job.error(), mysqlpitr::ErrMySQLRestoreJobActive)) return fail(409, active);
    log::printf("%sCreateJob: %v", logTag, job.error());
    return fail(500, "PITR-Job konnte nicht angelegt werden.");
  }
  const std::string targetText = ptext::format_rfc3339_nano(job->TargetTime);
  if (console) {
    core_.auditAdmin(r, req->DryRun ? "pitr.dry_run" : "pitr.restore",
                     {{"database_id", database.str()},
                      {"database_name", row.Name},
                      {"engine", row.Engine},
                      {"target_time", targetText},
                      {"job_id", job->ID.str()},
                      {"dry_run", req->DryRun},
                      {"status", job->Status},
                      {"base_gtid_executed", job->BaseGTIDExecuted}},
                     *session);
  }
  auto after = binlogs.CountSegmentsAfter(ctx, tenant, database, proof.Seqs.Target);
  // The job is stored; a failed count only leaves the number out of date.
  const int64_t segmentsAfter = after.ok() ? *after : 0;
  if (!after.ok()) log::printf("%sCountSegmentsAfter: %v", logTag, after.error());
  platform::json::Writer j;
  j.begin_object();
  j.field("base_gtid_executed", job->BaseGTIDExecuted);
  j.field("basebackup_id", base->ID.str());
  j.field("dry_run", req->DryRun);
  j.field("job_id", job->ID.str());
  if (console) {
    std::string message;
    if (!req->DryRun) {
      message = web::T(locale, "PITR-Restore angefordert. Der Agent holt den Auftrag beim nächsten Heartbeat ab.");
    } else if (segmentsAfter == 0) {
      message = web::T(locale,
                       "Dry-Run erfolgreich. Kein Binlog-Segment nach der Zielzeit — dies ist ein Restore an die "
                       "neueste verfügbare Binlog-Position (GTID-Basis %s). Erneut ohne dry_run übermitteln, um den "
                       "Restore zu starten.",
                       job->BaseGTIDExecuted);
    } else {
      message = web::T(locale,
                       "Dry-Run erfolgreich. %d Binlog-Segment(e) nach der Zielzeit würden übersprungen. GTID-Basis "
                       "%s deckt den Replay-Start. Erneut ohne dry_run übermitteln, um den Restore zu starten.",
                       segmentsAfter, job->BaseGTIDExecuted);
    }
    j.field("message", message);
  }
  j.key("segments_after");
  j.int64(segmentsAfter);
  j.field("status", job->Status);
  j.field("target_time", targetText);
  j.end_object();
  writeJSON(w, req->DryRun ? 200 : 202, j.take());
}

void MySQLPITRRoutes::handleMySQLPITRRestore(http::ResponseWriter& w, http::Request& r, const adminSession& s,
                                             const UUID& database, const authifadapter::DatabaseRow& row,
                                             std::optional<std::string_view> body) {
  runMySQLRestoreRequest(w, r, &s, s.TenantID, database, row, body);
}

void MySQLPITRRoutes::doAPIPITRRestoreMySQL(http::ResponseWriter& w, http::Request& r, const apiTokenIdentity& id,
                                            const UUID& database, const authifadapter::DatabaseRow& row) {
  runMySQLRestoreRequest(w, r, nullptr, id.TenantID, database, row, std::nullopt);
}

}  // namespace pellomar::api
