// Restore requests to a point in time, from the PITR page (a session) and
// from scripts (an API token), and the token API's PITR status. The rules
// (the window, the WAL chain, the base backup the job keeps) are the
// restore requests' use case's (internal/pitrrequest); these handlers
// decode, call it and answer in their route's form and words.
#include <nlohmann/json.hpp>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// Used for reading the body and again for parsing it, on the session route and the token route
// alike.
constexpr size_t kRestoreBodyLimit = 1 << 20;
// The session route passes this text through the translation, while the token route sends it as it
// stands.
constexpr std::string_view kUnsupportedRestore = "PITR-Restore unterstützt diese Engine nicht.";

// The keys both restore routes answer with, in this order.
void writeRestoreFields(platform::json::Writer& j, const pitrRestoreOutcome& o) {
  // Needs an object already open in the writer and an outcome below 300. After a refusal o.Job
  // still holds its defaults, so both routes check the status before they come here.
  j.field("job_id", o.Job.JobID.str());
  j.field("status", o.Job.Status);
  j.field("target_time", ptext::format_rfc3339_nano(o.Job.TargetTime));
  j.field("wal_segment", o.Job.WALSegment);
  j.field("lsn_start", o.Job.LSNStart);
  j.field("lsn_end", o.Job.LSNEnd);
  j.field("basebackup_id", o.Job.BasebackupID.str());
  j.field("segments_after", o.Job.FilesAfter);
  j.field("estimated_rows_lost", o.Job.EstimatedRowsLost);
  j.field("dry_run", o.Job.DryRun);
}

// Shared by both routes so that their audit entries carry the same keys. The token route adds
// token_id to the result.
nlohmann::json restoreAuditDetails(const authifadapter::DatabaseRow& db, const pitrrequest::Requested& job) {
  return {{"database_id", db.ID.str()},
          {"database_name", db.Name},
          {"target_time", ptext::format_rfc3339_nano(job.TargetTime)},
          {"job_id", job.JobID.str()},
          {"dry_run", job.DryRun},
          {"status", job.Status}};
}

// The PITR page's words for a stored request.
std::string requestedMessage(std::string_view locale, const pitrrequest::Requested& job) {
  // A real restore needs one sentence. A dry run picks among three by what the target would leave
  // out, and the tests below run from the narrowest case to the widest.
  if (!job.DryRun) {
    return web::T(locale, "PITR-Restore angefordert. Der Agent holt den Auftrag beim nächsten Heartbeat ab.");
  }
  // Must come before the plain test for zero. With FilesAfter 0 and later transactions inside the
  // covering segment, the next branch would wrongly promise a restore to the newest position.
  if (job.FilesAfter == 0 && job.SkipsWithinCovering) {
    return web::T(locale,
                  "Dry-Run erfolgreich. Transaktionen nach der Zielzeit im WAL-Segment %s würden übersprungen. "
                  "LSN-Bereich %s bis %s deckt die Zielzeit. Erneut ohne dry_run übermitteln, um den Restore "
                  "zu starten.",
                  job.WALSegment, job.LSNStart, job.LSNEnd);
  }
  // No later segment and nothing skipped within the covering one: the target is the newest
  // position, so the end LSN alone is named.
  if (job.FilesAfter == 0) {
    return web::T(locale,
                  "Dry-Run erfolgreich. Kein WAL-Segment nach der Zielzeit — dies ist ein Restore an die neueste "
                  "verfügbare WAL-Position (LSN %s). Erneut ohne dry_run übermitteln, um den Restore zu "
                  "starten.",
                  job.LSNEnd);
  }
  // At least one whole segment lies after the target. With FilesAfter 3 the text counts 3 segments
  // and gives the LSN range from start to end.
  return web::T(locale,
                "Dry-Run erfolgreich. %d WAL-Segment(e) nach der Zielzeit würden übersprungen. LSN-Bereich %s "
                "bis %s deckt die Zielzeit. Erneut ohne dry_run übermitteln, um den Restore zu starten.",
                job.FilesAfter, job.LSNStart, job.LSNEnd);
}

}  // namespace

// The key is written in both cases, with null for a missing window, so a reader can rely on
// finding it.
void writeWindow(platform::json::Writer& j, const std::optional<pitrWindowView>& w) {
  j.key("restore_window");
  if (!w) return j.null();
  j.begin_object();
  j.field("earliest", w->Earliest);
  j.field("latest", w->Latest);
  j.end_object();
}

// Writes into an object the caller has opened and will close. window_reason is written even when
// empty, which is the case when there is a window.
void writeStatusHead(platform::json::Writer& j, const authifadapter::DatabaseRow& db,
                     const std::optional<pitrWindowView>& window, std::string_view reason) {
  j.field("database_id", db.ID.str());
  j.field("database_name", db.Name);
  j.field("engine", db.Engine);
  writeWindow(j, window);
  j.field("window_reason", reason);
}

// An empty list becomes null, not [], so a reader of the JSON has to accept both null and an
// array.
void writeJobViews(platform::json::Writer& j, const std::vector<pitrJobView>& jobs) {
  j.key("recent_jobs");
  if (jobs.empty()) return j.null();
  j.begin_array();
  for (const pitrJobView& v : jobs) {
    j.begin_object();
    j.field("ID", v.ID);
    j.field("TargetTime", v.TargetTime);
    j.field("Status", v.Status);
    j.field("StatusLabel", v.StatusLabel);
    j.field("DryRun", v.DryRun);
    j.field("CreatedAt", v.CreatedAt);
    j.end_object();
  }
  j.end_array();
}

// Returns nullopt for a body that is no JSON object or has a known key of the wrong type. The
// literal null passes as a request with its defaults, leaving it to Submit to judge the empty
// target time. Unknown keys are ignored.
std::optional<pitrRestoreRequest> decodePITRRestoreRequest(std::string_view body, bool withCSRF) {
  auto doc = platform::json::parse(body, kRestoreBodyLimit);
  if (!doc.ok()) return std::nullopt;
  pitrRestoreRequest req;
  if (doc->is_null()) return req;
  if (!doc->is_object()) return std::nullopt;
  for (const auto& [key, value] : doc->items()) {
    // Keys match without regard to ASCII case, so "Target_Time" fills the same field as
    // "target_time". If both are present, the one visited later overwrites the other.
    const std::string k = ptext::ascii_lower(key);
    // Without withCSRF a csrf key counts as unknown, so even {"csrf":5} decodes on the token
    // route, while the session route refuses it.
    std::string* text = k == "target_time"             ? &req.TargetTime
                        : k == "confirm_database_name" ? &req.ConfirmDB
                        : (withCSRF && k == "csrf")    ? &req.CSRF
                                                       : nullptr;
    if (text != nullptr) {
      // A null value is treated like an absent key and leaves the field as it is.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      *text = value.get<std::string>();
    } else if (k == "dry_run") {
      if (value.is_null()) continue;
      if (!value.is_boolean()) return std::nullopt;
      req.DryRun = value.get<bool>();
    }
  }
  return req;
}

// Claimed and running share one label, as the reader need not tell them apart. A status without an
// entry is returned untranslated rather than hidden.
std::string pitrStatusLabelLoc(std::string_view locale, std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"pending", "wartend"},
      {"claimed", "laufend"},
      {"running", "laufend"},
      {"success", "erfolgreich"},
      {"failed", "fehlgeschlagen"},
      {"cancelled", "abgebrochen"},
      {"dry_run_complete", "Trockenlauf"},
      {"timed_out", "Zeitüberschreitung"},
  };
  for (const auto& [s, label] : kLabels) {
    if (s == status) return web::T(locale, label);
  }
  return std::string(status);
}

// Gives either a window with an empty reason or no window with a text for the reader. Failures
// take the second form too, so the status answer that shows the window is still sent.
std::pair<std::optional<pitrWindowView>, std::string> PITRRoutes::computeRestoreWindow(const http::Request& r,
                                                                                       std::string_view engine,
                                                                                       const UUID& tenant,
                                                                                       const UUID& database) {
  const Context& ctx = r.context();
  auto view = [&](TimePoint start, TimePoint end,
                  const std::string& reason) -> std::pair<std::optional<pitrWindowView>, std::string> {
    // A default time point marks a missing bound, and one missing bound is enough to drop the
    // window. The use case's own reason goes before the general text. When both bounds are set,
    // its reason is not passed on.
    if (start == TimePoint{} || end == TimePoint{}) {
      if (!reason.empty()) return {std::nullopt, reason};
      return {std::nullopt, core_.tr(r, "Kein gültiges Wiederherstellungsfenster verfügbar.")};
    }
    // To the microsecond: a window shown cut to the second would offer an
    // end before its last transaction and a start before its base backup.
    return {pitrWindowView{ptext::format_rfc3339_nano(start), ptext::format_rfc3339_nano(end)}, ""};
  };
  const std::optional<pitrrequest::Engine> e = pitrrequest::engineOf(engine);
  if (!e) return {std::nullopt, core_.tr(r, "PITR wird für diese Engine nicht unterstützt.")};
  auto w = requests_.RestoreWindow(ctx, *e, tenant, database);
  if (!w.ok()) {
    log::printf("[pitr] %s RestoreWindow (tenant=%s db=%s): %v", engine, tenant.str(), database.str(), w.error());
    return {std::nullopt, core_.tr(r, "Wiederherstellungsfenster konnte nicht berechnet werden.")};
  }
  return view(w->Start, w->End, w->Reason);
}

std::vector<pitrJobView> PITRRoutes::recentPITRJobs(const http::Request& r, const UUID& tenant, const UUID& database) {
  // At most five jobs. A failed read gives the same empty list as a database without jobs, so the
  // page or status around it still appears.
  auto jobs = requests_.RecentJobs(r.context(), tenant, database, 5);
  if (!jobs.ok()) return {};
  const std::string locale = localeFromContext(r);
  std::vector<pitrJobView> out;
  out.reserve(jobs->size());
  for (const pitr::Job& j : *jobs) {
    // The target time stays in RFC 3339 form with its fraction, whereas CreatedAt is formatted for
    // the reader's locale and is empty when unset.
    out.push_back({.ID = j.ID.str(),
                   .TargetTime = ptext::format_rfc3339_nano(j.TargetTime),
                   .Status = j.Status,
                   .StatusLabel = pitrStatusLabelLoc(locale, j.Status),
                   .DryRun = j.DryRun,
                   .CreatedAt = j.CreatedAt == TimePoint{} ? "" : web::FormatDateTime(locale, j.CreatedAt)});
  }
  return out;
}

// The part both restore routes share: it submits the request and returns status, job and words,
// but writes no response and no audit entry. The api flag selects the log tag, the wording of
// refusals and whether the use case is lenient.
pitrRestoreOutcome PITRRoutes::runPITRRestore(const Context& ctx, const UUID& tenant,
                                              const authifadapter::DatabaseRow& db, const pitrRestoreRequest& req,
                                              bool api, std::string_view locale) {
  // The target time goes in as the caller's text. Parsing and checking it is left to Submit, whose
  // result carries the time point that the answer and audit entry format.
  auto done = requests_.Submit(ctx, {.Tenant = tenant,
                                     .Database = db.ID,
                                     .DatabaseName = db.Name,
                                     .engine = pitrrequest::Engine::PostgreSQL,
                                     .TargetTime = req.TargetTime,
                                     .Confirm = req.ConfirmDB,
                                     .DryRun = req.DryRun,
                                     .Lenient = !api});
  pitrRestoreOutcome o;
  if (!done.ok()) {
    o.Status = restoreRequestStatus(done.error());
    // Refusals below 500 reach the caller as text, and only server failures are logged.
    if (o.Status >= 500) {
      log::printf("%s (tenant=%s db=%s): %v", api ? "[api/v1/pitr/restore]" : "[pitr]", tenant.str(), db.ID.str(),
                  done.error());
    }
    o.Message = restoreRequestText(done.error(), pitrrequest::Engine::PostgreSQL, api, locale);
    return o;
  }
  // A dry run is finished at this point and answers 200. A real restore is merely queued until an
  // agent claims it, hence 202.
  o.Status = req.DryRun ? 200 : 202;
  o.Job = std::move(*done);
  // Built from o.Job, since the result in done has just been moved from. The token route has no
  // message field, so its Message stays empty on success.
  if (!api) o.Message = requestedMessage(locale, o.Job);
  return o;
}

void PITRRoutes::handlePITRRestore(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  // The form token is checked before anything else, as on every
  // cookie-guarded write route; it may come in the body, so the body is
  // read first, but a body that does not decode carries none.
  auto body = r.read_body(kRestoreBodyLimit);
  std::optional<pitrRestoreRequest> req;
  if (body.ok()) req = decodePITRRestoreRequest(*body, true);
  if (!core_.requireCSRFJSON(w, r, req ? req->CSRF : "")) return;
  // Comes after the form token check, so a request failing that check does not learn whether its
  // body was readable. From here on body is known to hold a value, because req is set only when it
  // does.
  if (!req) return pitrJSONError(w, core_.tr(r, "Ungültiger Request-Body."), 400);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) {
    return pitrJSONError(w, db.error().message(), statusOf(db.error()));
  }
  // The handler gets the body passed in because it has already been read above. If none is
  // installed, these engines fall through to the 422 below.
  if ((db->Engine == "mysql" || db->Engine == "mariadb") && mysqlSessionRestore_) {
    return mysqlSessionRestore_(w, r, s, *db, *body);
  }
  if (db->Engine != "postgresql") return pitrJSONError(w, core_.tr(r, kUnsupportedRestore), 422);
  const pitrRestoreOutcome o = runPITRRestore(r.context(), s.TenantID, *db, *req, false, localeFromContext(r));
  if (o.Status >= 300) return pitrJSONError(w, o.Message, o.Status);
  // Recorded after the job is stored and before the answer is written. Dry runs are recorded as
  // well, under an action name of their own.
  core_.auditAdmin(r, o.Job.DryRun ? "pitr.dry_run" : "pitr.restore", restoreAuditDetails(*db, o.Job), s);
  platform::json::Writer j;
  j.begin_object();
  writeRestoreFields(j, o);
  j.field("message", o.Message);
  j.end_object();
  w.set("Content-Type", "application/json; charset=utf-8");
  w.write_header(o.Status);
  (void)w.write(j.take() + "\n");
}

// On nullopt the error answer has already been written, so the caller must return without writing
// another. An empty logTag leaves out the log line here, while the error is still handed to
// writeAPIErrorV1.
std::optional<authifadapter::DatabaseRow> PITRRoutes::apiDatabase(http::ResponseWriter& w, const http::Request& r,
                                                                  const UUID& tenant, std::string_view logTag) {
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) {
    writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
    return std::nullopt;
  }
  auto db = core_.scopedDatabase(r, tenant, *id, "api/v1/pitr");
  if (!db.ok()) {
    // A missing database is told apart from a failed lookup: the first gives 404, the second 500.
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) {
      writeAPIErrorV1(w, 404, "Datenbank nicht gefunden.");
    } else {
      if (!logTag.empty()) log::printf("%s GetDatabaseForTenant: %v", logTag, db.error());
      writeAPIErrorV1(w, 500, "Datenbank konnte nicht geladen werden.", db.error());
    }
    return std::nullopt;
  }
  return *std::move(db);
}

void PITRRoutes::handleAPIV1PITRStatus(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& id = apiTokenFromRequest(r);
  const auto db = apiDatabase(w, r, id.TenantID, "[api/v1/pitr]");
  if (!db) return;
  // An unsupported engine or a failed computation does not end the request. The answer is still
  // 200, with a null window and the reason in window_reason.
  const auto [window, reason] = computeRestoreWindow(r, db->Engine, id.TenantID, db->ID);
  platform::json::Writer j;
  j.begin_object();
  writeStatusHead(j, *db, window, reason);
  j.field("basebackup_status", latestPITRBasebackupStatus(r.context(), db->Engine, id.TenantID, db->ID));
  writeJobViews(j, recentPITRJobs(r, id.TenantID, db->ID));
  j.end_object();
  writeJSON(w, 200, j.take());
}

// With no form token to look for, the database and its engine are settled before the body is read.
// An unknown database therefore answers 404 even when the body is malformed.
void PITRRoutes::handleAPIV1PITRRestore(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& id = apiTokenFromRequest(r);
  const auto db = apiDatabase(w, r, id.TenantID, "");
  if (!db) return;
  // The body is still unread here, so unlike the session route's handler this one is not given it.
  if ((db->Engine == "mysql" || db->Engine == "mariadb") && mysqlTokenRestore_)
    return mysqlTokenRestore_(w, r, id, *db);
  if (db->Engine != "postgresql") return writeAPIErrorV1(w, 422, kUnsupportedRestore);
  auto body = r.read_body(kRestoreBodyLimit);
  std::optional<pitrRestoreRequest> req;
  if (body.ok()) req = decodePITRRestoreRequest(*body, false);
  if (!req) return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
  // The empty locale suits a route whose texts are not translated. Message is used only for a
  // refusal.
  const pitrRestoreOutcome o = runPITRRestore(r.context(), id.TenantID, *db, *req, true, "");
  if (o.Status >= 300) return writeAPIErrorV1(w, o.Status, o.Message);
  nlohmann::json details = restoreAuditDetails(*db, o.Job);
  details["token_id"] = id.TokenID.str();
  auditToken(r, id, o.Job.DryRun ? "api.pitr.dry_run" : "api.pitr.restore", details);
  platform::json::Writer j;
  j.begin_object();
  writeRestoreFields(j, o);
  j.end_object();
  writeJSON(w, o.Status, j.take());
}

// The request is already stored when this runs, so neither failure below reaches the caller; both
// end in the log.
void PITRRoutes::auditToken(const http::Request& r, const apiTokenIdentity& id, std::string_view action,
                            const nlohmann::json& details) {
  // The audit entry needs a user id, and CreatedBy is dereferenced below, so a token without a
  // creator leaves a log line instead of an entry.
  if (!id.CreatedBy) {
    log::printf("[api/v1/pitr] audit %s (tenant=%s): token without creator", action, id.TenantID.str());
    return;
  }
  if (Status st = core_.writeAuditLog(action, details, r, id.TenantID, *id.CreatedBy); !st.ok()) {
    log::printf("[api/v1/pitr] audit %s (tenant=%s): %v", action, id.TenantID.str(), st.error());
  }
}

}  // namespace pellomar::api
