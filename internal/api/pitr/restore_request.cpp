// Restore requests to a point in time, from the PITR page (a session) and
// from scripts (an API token), and the token API's PITR status. A request
// is stored only once the console's own indexes prove the moment
// reachable: inside the restore window, covered by an archived segment,
// after a qualifying base backup whose WAL runs unbroken to it. The job
// keeps that base backup, so the agent restores from exactly the one that
// was checked.
#include <nlohmann/json.hpp>

#include "internal/api/core/guards.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using platform::base::strf;
using platform::id::UUID;
namespace ptext = platform::text;

namespace {

constexpr size_t kRestoreBodyLimit = 1 << 20;
constexpr std::string_view kActiveRestore =
    "Für diese Datenbank existiert bereits ein ausstehender oder laufender PITR-Restore.";
constexpr std::string_view kUnsupportedRestore = "PITR-Restore unterstützt diese Engine nicht.";

std::string trimmed(std::string_view s) { return std::string(ptext::trim_ascii_space(s)); }

// The keys both restore routes answer with, in this order.
void writeRestoreFields(platform::json::Writer& j, const pitrRestoreOutcome& o) {
  j.field("job_id", o.Job.ID.str());
  j.field("status", o.Job.Status);
  j.field("target_time", ptext::format_rfc3339_nano(o.Job.TargetTime));
  j.field("wal_segment", o.Job.WALSegment);
  j.field("lsn_start", o.Job.LSNStart);
  j.field("lsn_end", o.Job.LSNEnd);
  j.field("basebackup_id", o.BasebackupID.str());
  j.field("segments_after", o.SegmentsAfter);
  j.field("estimated_rows_lost", o.Job.EstimatedRowsLost);
  j.field("dry_run", o.Job.DryRun);
}

nlohmann::json restoreAuditDetails(const authifadapter::DatabaseRow& db, const pitr::Job& job) {
  return {{"database_id", db.ID.str()},
          {"database_name", db.Name},
          {"target_time", ptext::format_rfc3339_nano(job.TargetTime)},
          {"job_id", job.ID.str()},
          {"dry_run", job.DryRun},
          {"status", job.Status}};
}

// What steps 7 to 15 establish for a target they admit, and the count of
// step 16 when it came with them.
struct admitted {
  pitr::WALSegmentRecord covering;
  pitr::Basebackup bb;
  std::optional<int64_t> after;
};

// Steps 7 to 15 for a target that passes them, reading only what the
// target needs: the segment found for it, the base backup before it and the
// chain between the two. The chain proves the window as well: the window
// runs from the completion of the oldest base backup whose chain holds a
// target to the latest target any such chain holds, so a base backup
// completed at or before the target whose chain is extended by a segment
// that can stop a replay at the target puts the target inside it. Anything
// else (a failed read, a gap, a chain that proves no such segment) admits
// nothing, and the checks run in full for their exact answer.
std::optional<admitted> admitQuickly(const Context& ctx, const pitr::WALSegmentStore& wal,
                                     const pitr::BasebackupStore& bbs, const UUID& tenant, const UUID& database,
                                     TimePoint target) {
  if (target <= TimePoint{}) return std::nullopt;
  auto seg = wal.FindCoveringAndCountAfter(ctx, target, tenant, database);
  if (!seg.ok() || !seg->Covering) return std::nullopt;
  auto bb = bbs.LatestUploadedBeforeTime(ctx, tenant, database, target);
  if (!bb.ok() || bb->LSNEnd == 0 || !bb->qualifies()) return std::nullopt;
  const uint64_t to = seg->Covering->LSNEnd;
  if (bb->LSNEnd >= to) return std::nullopt;
  // An archive of plain segments of one timeline with none missing between
  // the two is proved from the tallies alone; the chain then reaches the
  // covering segment, which holds the target, so the target is inside the
  // window too.
  if (auto run = wal.ProvesUnbrokenRun(ctx, tenant, database, bb->LSNEnd, *seg->Covering); run.ok() && *run) {
    return admitted{std::move(*seg->Covering), std::move(*bb), seg->After};
  }
  auto segments = wal.ListSegmentsBetweenLSN(ctx, bb->LSNEnd, to, tenant, database);
  if (!segments.ok()) return std::nullopt;
  pitr::walChain chain(bb->LSNEnd);
  bool inWindow = false;
  for (const pitr::WALSegmentRecord* s : pitr::chainOrder(*segments)) {
    const pitr::walChain::Step step = chain.offer(*s);
    if (step == pitr::walChain::Step::Gap) return std::nullopt;
    if (step != pitr::walChain::Step::Extend) continue;
    if (const auto until = s->RestorableUntil()) inWindow = inWindow || *until >= target;
    if (s->LSNEnd >= to) {
      if (!inWindow) return std::nullopt;
      return admitted{std::move(*seg->Covering), std::move(*bb), seg->After};
    }
  }
  return std::nullopt;
}

}  // namespace

void writeWindow(platform::json::Writer& j, const std::optional<pitrWindowView>& w) {
  j.key("restore_window");
  if (!w) return j.null();
  j.begin_object();
  j.field("earliest", w->Earliest);
  j.field("latest", w->Latest);
  j.end_object();
}

void writeStatusHead(platform::json::Writer& j, const authifadapter::DatabaseRow& db,
                     const std::optional<pitrWindowView>& window, std::string_view reason) {
  j.field("database_id", db.ID.str());
  j.field("database_name", db.Name);
  j.field("engine", db.Engine);
  writeWindow(j, window);
  j.field("window_reason", reason);
}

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

std::optional<pitrRestoreRequest> decodePITRRestoreRequest(std::string_view body, bool withCSRF) {
  auto doc = platform::json::parse(body, kRestoreBodyLimit);
  if (!doc.ok()) return std::nullopt;
  pitrRestoreRequest req;
  if (doc->is_null()) return req;
  if (!doc->is_object()) return std::nullopt;
  for (const auto& [key, value] : doc->items()) {
    const std::string k = ptext::ascii_lower(key);
    std::string* text = k == "target_time"             ? &req.TargetTime
                        : k == "confirm_database_name" ? &req.ConfirmDB
                        : (withCSRF && k == "csrf")    ? &req.CSRF
                                                       : nullptr;
    if (text != nullptr) {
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

std::pair<std::optional<pitrWindowView>, std::string> PITRRoutes::computeRestoreWindow(const http::Request& r,
                                                                                       std::string_view engine,
                                                                                       const UUID& tenant,
                                                                                       const UUID& database) {
  const Context& ctx = r.context();
  auto view = [&](TimePoint start, TimePoint end,
                  const std::string& reason) -> std::pair<std::optional<pitrWindowView>, std::string> {
    if (start == TimePoint{} || end == TimePoint{}) {
      if (!reason.empty()) return {std::nullopt, reason};
      return {std::nullopt, core_.tr(r, "Kein gültiges Wiederherstellungsfenster verfügbar.")};
    }
    // To the microsecond: a window shown cut to the second would offer an
    // end before its last transaction and a start before its base backup.
    return {pitrWindowView{ptext::format_rfc3339_nano(start), ptext::format_rfc3339_nano(end)}, ""};
  };
  if (engine == "mysql" || engine == "mariadb") {
    auto w = mysqlpitr::MySQLBinlogStore(core_.pool()).RestoreWindow(ctx, tenant, database);
    if (!w.ok()) {
      log::printf("[pitr] mysql RestoreWindow (tenant=%s db=%s): %v", tenant.str(), database.str(), w.error());
      return {std::nullopt, core_.tr(r, "Wiederherstellungsfenster konnte nicht berechnet werden.")};
    }
    return view(w->Start, w->End, w->Reason);
  }
  if (engine != "postgresql") return {std::nullopt, core_.tr(r, "PITR wird für diese Engine nicht unterstützt.")};
  auto w = pitr::NewWALSegmentStore(core_.pool()).RestoreWindow(ctx, tenant, database);
  if (!w.ok()) {
    log::printf("[pitr] pg RestoreWindow (tenant=%s db=%s): %v", tenant.str(), database.str(), w.error());
    return {std::nullopt, core_.tr(r, "Wiederherstellungsfenster konnte nicht berechnet werden.")};
  }
  return view(w->Start, w->End, w->Reason);
}

std::vector<pitrJobView> PITRRoutes::recentPITRJobs(const http::Request& r, const UUID& tenant, const UUID& database) {
  auto jobs = pitr::NewStore(core_.pool()).ListJobsByDatabase(r.context(), 5, tenant, database);
  if (!jobs.ok()) return {};
  const std::string locale = localeFromContext(r);
  std::vector<pitrJobView> out;
  out.reserve(jobs->size());
  for (const pitr::Job& j : *jobs) {
    out.push_back({.ID = j.ID.str(),
                   .TargetTime = ptext::format_rfc3339_nano(j.TargetTime),
                   .Status = j.Status,
                   .StatusLabel = pitrStatusLabelLoc(locale, j.Status),
                   .DryRun = j.DryRun,
                   .CreatedAt = j.CreatedAt == TimePoint{} ? "" : web::FormatDateTime(locale, j.CreatedAt)});
  }
  return out;
}

pitrRestoreOutcome PITRRoutes::runPITRRestore(const Context& ctx, const UUID& tenant,
                                              const authifadapter::DatabaseRow& db, const pitrRestoreRequest& req,
                                              bool api, std::string_view locale) {
  // The session route answers in the request's language, the token route
  // in German; `pick` chooses the route's own text where they differ.
  auto tr = [&](std::string_view german) { return api ? std::string(german) : web::T(locale, german); };
  auto pick = [&](std::string_view session, std::string_view token) { return api ? token : session; };
  auto refuse = [](int status, std::string message) {
    pitrRestoreOutcome o;
    o.Status = status;
    o.Message = std::move(message);
    return o;
  };
  const std::string_view tag = api ? "[api/v1/pitr/restore]" : "[pitr]";

  // 5, 6: blanks count as missing only on the page; the time is parsed
  // as sent.
  if ((api ? req.TargetTime : trimmed(req.TargetTime)).empty()) {
    return refuse(400, tr(pick("Zielzeit fehlt.", "target_time fehlt.")));
  }
  auto parsed = ptext::parse_rfc3339(req.TargetTime);
  if (!parsed.ok()) {
    return refuse(400, tr(pick("Zielzeit muss RFC3339 mit Zeitzone sein (z. B. 2026-09-23T14:30:00Z).",
                               "target_time muss RFC3339 mit Zeitzone sein.")));
  }
  const TimePoint target = *parsed;
  const pitr::WALSegmentStore wal = pitr::NewWALSegmentStore(core_.pool());
  const pitr::BasebackupStore bbs = pitr::NewBasebackupStore(core_.pool());
  std::optional<admitted> ok = admitQuickly(ctx, wal, bbs, tenant, db.ID, target);
  // The checks in full, in their order, for a target not admitted above:
  // they give the exact refusal (or admit what the quick road could not
  // prove).
  if (!ok) {
    // 7-9: the window.
    auto window = wal.RestoreWindow(ctx, tenant, db.ID);
    if (!window.ok()) {
      if (api) {
        log::printf("%s RestoreWindow: %v", tag, window.error());
      } else {
        log::printf("[pitr] RestoreWindow failed (tenant=%s db=%s): %v", tenant.str(), db.ID.str(), window.error());
      }
      return refuse(500, tr("Wiederherstellungsfenster konnte nicht berechnet werden."));
    }
    if (window->IsZero()) {
      return refuse(422,
                    window->Reason.empty() ? tr("Kein gültiges Wiederherstellungsfenster verfügbar.") : window->Reason);
    }
    if (target < window->Start || target > window->End) {
      const std::string a = ptext::format_rfc3339_nano(window->Start), b = ptext::format_rfc3339_nano(window->End);
      constexpr std::string_view outside = "Zielzeit liegt außerhalb des Wiederherstellungsfensters (%s bis %s).";
      return refuse(422, api ? strf(outside, a, b) : web::T(locale, outside, a, b));
    }

    // 10, 11: the segment that holds the target.
    auto seg = wal.FindSegmentForTime(ctx, target, tenant, db.ID);
    if (!seg.ok()) {
      log::printf("%s FindSegmentForTime: %v", tag, seg.error());
      return refuse(500, tr("WAL-Segment-Suche fehlgeschlagen."));
    }
    if (!seg->Covering) return refuse(422, tr("Kein WAL-Segment deckt die gewählte Zielzeit."));

    // 12, 13: the base backup to start from.
    auto bb = bbs.LatestUploadedBeforeTime(ctx, tenant, db.ID, target);
    if (!bb.ok()) {
      if (is(bb.error(), platform::pg::ErrNoRows)) {
        return refuse(422, tr("Kein Basebackup vor der Zielzeit vorhanden."));
      }
      log::printf("%s LatestUploadedBeforeTime: %v", tag, bb.error());
      return refuse(500, tr("Basebackup-Suche fehlgeschlagen."));
    }
    if (bb->LSNEnd == 0) {
      return refuse(422, tr(pick("Basebackup ohne LSN-Metadaten — bitte einen neuen PITR-Basebackup erstellen lassen.",
                                 "Basebackup ohne LSN-Metadaten.")));
    }

    // 14, 15: unbroken WAL from the base backup to the target. Segments
    // that end at or before the base backup cannot extend the chain, so
    // only the rest is read.
    auto segments = wal.ListSegmentsFromLSN(ctx, bb->LSNEnd, tenant, db.ID);
    if (!segments.ok()) {
      log::printf("%s ListSegments: %v", tag, segments.error());
      return refuse(500, tr("WAL-Segmentliste konnte nicht geladen werden."));
    }
    if (Status gap = pitr::ValidateContiguousWALCoverage(*segments, bb->LSNEnd, seg->Covering->LSNEnd); !gap.ok()) {
      return refuse(422, tr("WAL-Lücke zwischen Basebackup und Zielzeit: ") + gap.error().message());
    }
    ok = admitted{std::move(*seg->Covering), std::move(*bb), std::nullopt};
  }
  const pitr::WALSegmentRecord& covering = ok->covering;
  const pitr::Basebackup* bb = &ok->bb;

  // 16: what the target leaves behind.
  int64_t segmentsAfter = 0;
  if (ok->after) {
    segmentsAfter = *ok->after;
  } else if (auto after = wal.CountSegmentsAfter(ctx, target, tenant, db.ID); after.ok()) {
    segmentsAfter = *after;
  }

  // 17, 18: a real restore needs the exact name and no other active one.
  if (!req.DryRun) {
    if ((api ? req.ConfirmDB : trimmed(req.ConfirmDB)) != db.Name) {
      return refuse(400, tr(pick("Bestätigung fehlt oder falsch — bitte exakten Datenbanknamen eingeben.",
                                 "Bestätigung fehlt oder falsch — exakten Datenbanknamen in confirm_database_name "
                                 "eingeben.")));
    }
    auto active = core_.svc().HasActivePITRJob(ctx, tenant, db.ID);
    if (!active.ok()) {
      log::printf("%s HasActivePITRJob: %v", tag, active.error());
      return refuse(500, "Bestehende Jobs konnten nicht geprüft werden.");
    }
    if (*active) return refuse(409, std::string(kActiveRestore));
  }

  // 19: the job, with the base backup checked above.
  pitr::Job job;
  job.TenantID = tenant;
  job.DatabaseID = db.ID;
  job.DatabaseName = db.Name;
  job.TargetTime = target;
  job.LSNStart = covering.LSNStartHex();
  job.LSNEnd = covering.LSNEndHex();
  job.WALSegment = covering.SegmentName;
  job.EstimatedRowsLost = segmentsAfter > 0 ? 1000 * segmentsAfter : 0;
  job.DryRun = req.DryRun;
  job.Status = std::string(req.DryRun ? pitr::kJobDryRunComplete : pitr::kJobPending);
  job.BasebackupID = bb->ID;
  auto stored = pitr::NewStore(core_.pool()).CreateJob(ctx, job);
  if (!stored.ok()) {
    // Another request of the same moment got there first.
    if (is(stored.error(), pitr::ErrJobActive)) return refuse(409, std::string(kActiveRestore));
    log::printf("%s CreateJob: %v", tag, stored.error());
    return refuse(500, tr("PITR-Job konnte nicht angelegt werden."));
  }
  pitrRestoreOutcome o;
  o.Status = req.DryRun ? 200 : 202;
  o.Job = std::move(*stored);
  o.BasebackupID = bb->ID;
  o.SegmentsAfter = segmentsAfter;
  if (!api) {
    if (!req.DryRun) {
      o.Message = tr("PITR-Restore angefordert. Der Agent holt den Auftrag beim nächsten Heartbeat ab.");
    } else if (segmentsAfter == 0 && covering.XactScanned && covering.LastXactAt && *covering.LastXactAt > target) {
      // No later segment, but the covering one was read to its last
      // transaction, which ends after the target: that one is skipped too,
      // so this is no restore to the newest position.
      o.Message = web::T(locale,
                         "Dry-Run erfolgreich. Transaktionen nach der Zielzeit im WAL-Segment %s würden übersprungen. "
                         "LSN-Bereich %s bis %s deckt die Zielzeit. Erneut ohne dry_run übermitteln, um den Restore "
                         "zu starten.",
                         o.Job.WALSegment, o.Job.LSNStart, o.Job.LSNEnd);
    } else if (segmentsAfter == 0) {
      o.Message =
          web::T(locale,
                 "Dry-Run erfolgreich. Kein WAL-Segment nach der Zielzeit — dies ist ein Restore an die neueste "
                 "verfügbare WAL-Position (LSN %s). Erneut ohne dry_run übermitteln, um den Restore zu "
                 "starten.",
                 o.Job.LSNEnd);
    } else {
      o.Message = web::T(locale,
                         "Dry-Run erfolgreich. %d WAL-Segment(e) nach der Zielzeit würden übersprungen. LSN-Bereich %s "
                         "bis %s deckt die Zielzeit. Erneut ohne dry_run übermitteln, um den Restore zu starten.",
                         segmentsAfter, o.Job.LSNStart, o.Job.LSNEnd);
    }
  }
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
  if (!req) return pitrJSONError(w, core_.tr(r, "Ungültiger Request-Body."), 400);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) {
    return pitrJSONError(w, db.error().message(), statusOf(db.error()));
  }
  if ((db->Engine == "mysql" || db->Engine == "mariadb") && mysqlSessionRestore_) {
    return mysqlSessionRestore_(w, r, s, *db, *body);
  }
  if (db->Engine != "postgresql") return pitrJSONError(w, core_.tr(r, kUnsupportedRestore), 422);
  const pitrRestoreOutcome o = runPITRRestore(r.context(), s.TenantID, *db, *req, false, localeFromContext(r));
  if (o.Status >= 300) return pitrJSONError(w, o.Message, o.Status);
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

std::optional<authifadapter::DatabaseRow> PITRRoutes::apiDatabase(http::ResponseWriter& w, const http::Request& r,
                                                                  const UUID& tenant, std::string_view logTag) {
  auto id = UUID::parse_any_form(r.path_param("id"));
  if (!id.ok()) {
    writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
    return std::nullopt;
  }
  auto db = core_.scopedDatabase(r, tenant, *id, "api/v1/pitr");
  if (!db.ok()) {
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
  const auto [window, reason] = computeRestoreWindow(r, db->Engine, id.TenantID, db->ID);
  platform::json::Writer j;
  j.begin_object();
  writeStatusHead(j, *db, window, reason);
  j.field("basebackup_status", latestPITRBasebackupStatus(r.context(), db->Engine, id.TenantID, db->ID));
  writeJobViews(j, recentPITRJobs(r, id.TenantID, db->ID));
  j.end_object();
  writeJSON(w, 200, j.take());
}

void PITRRoutes::handleAPIV1PITRRestore(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& id = apiTokenFromRequest(r);
  const auto db = apiDatabase(w, r, id.TenantID, "");
  if (!db) return;
  if ((db->Engine == "mysql" || db->Engine == "mariadb") && mysqlTokenRestore_)
    return mysqlTokenRestore_(w, r, id, *db);
  if (db->Engine != "postgresql") return writeAPIErrorV1(w, 422, kUnsupportedRestore);
  auto body = r.read_body(kRestoreBodyLimit);
  std::optional<pitrRestoreRequest> req;
  if (body.ok()) req = decodePITRRestoreRequest(*body, false);
  if (!req) return writeAPIErrorV1(w, 400, "Ungültiger Request-Body.");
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

void PITRRoutes::auditToken(const http::Request& r, const apiTokenIdentity& id, std::string_view action,
                            const nlohmann::json& details) {
  if (!id.CreatedBy) {
    log::printf("[api/v1/pitr] audit %s (tenant=%s): token without creator", action, id.TenantID.str());
    return;
  }
  if (Status st = core_.writeAuditLog(action, details, r, id.TenantID, *id.CreatedBy); !st.ok()) {
    log::printf("[api/v1/pitr] audit %s (tenant=%s): %v", action, id.TenantID.str(), st.error());
  }
}

}  // namespace pellomar::api
