// The coverage of a database's archive (coverage.hpp of internal/pitr) as
// the PITR page and two JSON routes read it: the signed-in browser's and
// the token API's.
#include "internal/api/core/guards.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/pitr/basebackup_store.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// One number serves twice in loadCoverage: as the cutoff of the WAL listing and as the retention
// that ComputeCoverage judges by. They must stay equal, or coverage would be computed over days
// whose segments were not loaded.
constexpr int kCoverageDays = 7;
// Older base backups are not considered at all: if only the sixth newest is continued by the
// archive, the answer has no oldest_safe_point.
constexpr int kCoverageBasebackups = 5;
constexpr std::string_view kCoverageFailed = "Coverage konnte nicht geladen werden.";

// Leaves the key out when there is no time, so a reader has to test for its presence, not for
// null.
void timeField(platform::json::Writer& j, std::string_view key, const std::optional<TimePoint>& t) {
  if (t) j.field(key, ptext::format_rfc3339_nano(*t));
}

}  // namespace

// Both JSON routes send this text, which keeps their answers alike. Absent optional values lose
// their key, while the two lists keep theirs and turn null when empty.
std::string coverageJSON(const pitr::CoverageResult& c) {
  platform::json::Writer j;
  j.begin_object();
  j.field("engine", c.Engine);
  j.field("retention_days", static_cast<int64_t>(c.RetentionDays));
  j.field("has_archive", c.HasArchive);
  j.key("segments");
  if (c.Segments.empty()) {
    j.null();
  } else {
    j.begin_array();
    for (const pitr::CoverageSegment& s : c.Segments) {
      j.begin_object();
      j.field("name", s.Name);
      j.field("archived_at", ptext::format_rfc3339_nano(s.ArchivedAt));
      // Zero stands for "not set" and drops the key. A binlog file with sequence 7 thus yields
      // file_seq 7 and no lsn_start.
      if (s.LSNStart != 0) j.field("lsn_start", s.LSNStart);
      if (s.LSNEnd != 0) j.field("lsn_end", s.LSNEnd);
      if (s.FileSeq != 0) j.field("file_seq", s.FileSeq);
      j.end_object();
    }
    j.end_array();
  }
  j.key("gaps");
  if (c.Gaps.empty()) {
    j.null();
  } else {
    j.begin_array();
    for (const pitr::CoverageGap& g : c.Gaps) {
      j.begin_object();
      j.field("after_segment", g.AfterSegment);
      j.field("before_segment", g.BeforeSegment);
      j.field("description", g.Description);
      j.end_object();
    }
    j.end_array();
  }
  if (!c.LatestPosition.empty()) j.field("latest_position", c.LatestPosition);
  timeField(j, "latest_archived_at", c.LatestArchivedAt);
  timeField(j, "oldest_safe_point", c.OldestSafePoint);
  // Written even without an archive; with no segment in the window the value is -1, not a missing
  // key.
  j.field("rpo_seconds", c.RPOSeconds);
  if (c.Basebackup) {
    j.key("basebackup");
    j.begin_object();
    j.field("completed_at", ptext::format_rfc3339_nano(c.Basebackup->CompletedAt));
    if (c.Basebackup->LSNEnd != 0) j.field("lsn_end", c.Basebackup->LSNEnd);
    j.end_object();
  }
  if (c.LastDrill) {
    j.key("last_drill");
    j.begin_object();
    j.field("completed_at", ptext::format_rfc3339_nano(c.LastDrill->CompletedAt));
    j.end_object();
  }
  j.end_object();
  return j.take();
}

// The engine selects which lists are filled; the others stay empty and are handed on as such. An
// engine named in neither branch reads no archive and is computed from empty lists. Read errors
// are logged here with tenant and database, because the JSON routes answer with a fixed text only.
Result<pitr::CoverageResult> PITRRoutes::loadCoverage(const Context& ctx, std::string_view engine, const UUID& tenant,
                                                      const UUID& database) {
  // Read once, so that the listing's cutoff and the computation share the same end of the window.
  const TimePoint now = core_.clock().now();
  std::vector<pitr::WALSegmentRecord> segments;
  std::vector<mysqlpitr::MySQLBinlogSegmentRecord> binlogs;
  std::vector<pitr::Basebackup> basebackups;
  // An archive that cannot be read is reported, never drawn as an empty
  // one: the operator would take a failed read for lost coverage, or the
  // other way round.
  if (engine == "postgresql") {
    auto s = walSegments_.ListSegmentsArchivedSince(ctx, pitr::coverageCutoff(now, kCoverageDays), tenant, database);
    if (!s.ok()) {
      log::printf("[pitr-coverage] ListSegments (tenant=%s db=%s): %v", tenant.str(), database.str(), s.error());
      return s.error();
    }
    segments = std::move(*s);
    // Errors passed to the callback are only logged; the load fails when the call itself returns
    // an error.
    auto b = basebackups_.store().ListNewestUploaded(ctx, tenant, database, kCoverageBasebackups, [](const Error& e) {
      log::printf("[pitr-coverage] scan basebackup: %v", e);
    });
    if (!b.ok()) {
      log::printf("[pitr-coverage] list basebackups (tenant=%s db=%s): %v", tenant.str(), database.str(), b.error());
      return b.error();
    }
    basebackups = std::move(*b);
  } else if (engine == "mysql" || engine == "mariadb") {
    // Unlike the WAL listing this one takes no cutoff; the days and the time reach the binlogs
    // only through ComputeCoverage.
    auto s = binlogs_.ListSegments(ctx, tenant, database);
    if (!s.ok()) {
      log::printf("[pitr-coverage] ListBinlogSegments (tenant=%s db=%s): %v", tenant.str(), database.str(), s.error());
      return s.error();
    }
    binlogs = std::move(*s);
  }
  const std::optional<TimePoint> drill = core_.svc().cockpit().LastSuccessfulDrillAt(ctx, tenant, database);
  return pitr::ComputeCoverage(engine, kCoverageDays, now, segments, binlogs, basebackups, drill);
}

// The tenant comes from the session, not from the request's path. A failed look-up passes on its
// own message and status, a failed load becomes a plain 500.
void PITRRoutes::handlePITRCoverage(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto db = loadTenantDatabase(core_, r, r.path_param("id"), s.TenantID);
  if (!db.ok()) {
    return pitrJSONError(w, db.error().message(), statusOf(db.error()));
  }
  auto c = loadCoverage(r.context(), db->Engine, s.TenantID, db->ID);
  if (!c.ok()) return pitrJSONError(w, kCoverageFailed, 500);
  w.set("Content-Type", "application/json; charset=utf-8");
  w.write_header(200);
  (void)w.write(coverageJSON(*c) + "\n");
}

// The token's tenant limits the look-up, and errors take the token API's own form.
void PITRRoutes::handleAPIV1PITRCoverage(http::ResponseWriter& w, http::Request& r) {
  const apiTokenIdentity& id = apiTokenFromRequest(r);
  auto dbID = UUID::parse_any_form(r.path_param("id"));
  if (!dbID.ok()) return writeAPIErrorV1(w, 400, "Ungültige Datenbank-ID.");
  auto db = core_.scopedDatabase(r, id.TenantID, *dbID, "api/v1/pitr-coverage");
  if (!db.ok()) {
    // Just this one error means 404. Any other failure is a 500, so that a broken store is not
    // taken for a missing database.
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) return writeAPIErrorV1(w, 404, "Datenbank nicht gefunden.");
    return writeAPIErrorV1(w, 500, kCoverageFailed);
  }
  auto c = loadCoverage(r.context(), db->Engine, id.TenantID, db->ID);
  if (!c.ok()) return writeAPIErrorV1(w, 500, kCoverageFailed);
  writeJSON(w, 200, coverageJSON(*c));
}

}  // namespace pellomar::api
