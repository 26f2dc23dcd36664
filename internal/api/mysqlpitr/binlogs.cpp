// The agents' binlog archive: the upload (one walk of the archive ingest,
// internal/archiveingest, with the binlog file's rules), the list and the
// download for restores, and the clean-up, which removes the objects first
// and only then the rows of the objects that are gone, and never what the
// newest base backup before the cutoff still needs.

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/artifact_cleanup.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/mysqlpitr/binlog_prune.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/wire/archive_lists.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// The binlog archive's words for the ingest's failures.
constexpr ingestAnswer kBinlogIngestAnswers[] = {
    {&archiveingest::ErrWrongEngine, "MySQL binlog PITR is only supported for MySQL/MariaDB databases", 422},
    {&archiveingest::ErrTooLarge, "binlog file exceeds 2 GiB", 413},
    {&archiveingest::ErrIndex, "could not record binlog segment metadata"},
};

// The name is quoted with %q, so characters decoded from the path are visible in the answer:
// mysql-bin.000042%2Fx is reported as "mysql-bin.000042/x". Upload and download share this
// wording.
std::string invalidName(std::string_view name) {
  return strf("invalid binlog file name %q: must match %s", name, kBinlogNamePattern);
}

// Writes one element of the list; the caller opens and closes the array around it. An event time
// that was not recorded appears as null.
void writeSegment(platform::json::Writer& j, const mysqlpitr::MySQLBinlogSegmentRecord& s) {
  wire::writeJSON(j, wire::binlogFileEntry{.archived_at = ptext::format_rfc3339(s.ArchivedAt),
                                           .binlog_file = s.BinlogFile,
                                           .file_seq = s.FileSeq,
                                           .first_event_at = s.FirstEventAt,
                                           .gtid_first = s.GTIDFirst,
                                           .gtid_last = s.GTIDLast,
                                           .last_event_at = s.LastEventAt,
                                           .size_bytes = s.SizeBytes});
}

}  // namespace

// The header, the name and the sequence number are checked before the body is handed on, so a
// malformed request is refused before anything is stored. The ingest then takes the upload through
// storage and the segment row, and the answer is built from that row.
void MySQLPITRRoutes::handleAgentMySQLBinlogUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  // Trimming comes before the empty check, so a header made of blanks counts as missing.
  const std::string_view rawDB = ptext::trim_space(r.header("X-Database-ID"));
  if (rawDB.empty()) return writeAgentJSONError(w, 400, "X-Database-ID header is required");
  auto dbID = UUID::parse_any_form(rawDB);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "X-Database-ID must be a valid UUID");
  const std::string name(r.path_param("filename"));
  // The name becomes part of the storage key, so it has to pass the pattern before the key is
  // built. A name with a decoded slash stops here.
  if (!isArchivableBinlogName(name)) return writeAgentJSONError(w, 400, invalidName(name));
  // The pattern does not limit the number of digits, so a matching name can still fail:
  // mysql-bin.000042 gives 42, but a suffix of twenty nines does not fit into 64 bits.
  auto seq = mysqlpitr::ParseBinlogFileSeq(name);
  if (!seq.ok()) return writeAgentJSONError(w, 400, strf("invalid binlog file name %q: %v", name, seq.error()));

  // The upload points at the request's body instead of copying it, so it must not outlive the
  // request. Declared is the length the client announced, not a count of bytes received.
  const archiveingest::ArchiveUpload up{.Tenant = caller->TenantID,
                                        .AgentID = caller->AgentID,
                                        .Database = *dbID,
                                        .Name = name,
                                        .Key = mysqlBinlogStorageKey(name, caller->TenantID, *dbID),
                                        .Declared = r.content_length(),
                                        .Body = &r.body()};
  // These details come from the agent's headers. A time that cannot be parsed does not refuse the
  // upload: a last event at "yesterday" is still archived with 201.
  archiveingest::BinlogFile file(binlogs_, {.FileSeq = *seq,
                                            .GTIDFirst = std::string(r.header("X-Binlog-Gtid-First")),
                                            .GTIDLast = std::string(r.header("X-Binlog-Gtid-Last")),
                                            .FirstEventAt = parseMySQLEventTime(r.header("X-Binlog-First-Event-At")),
                                            .LastEventAt = parseMySQLEventTime(r.header("X-Binlog-Last-Event-At"))});
  // The table gives this archive's wording for a wrong engine, an oversized file and a failed row.
  // Other failures, such as a name that is already archived, are worded by the shared function.
  if (Status st = ingest_.Upload(r.context(), up, file); !st.ok()) {
    return answerIngestFailure(w, st.error(), kBinlogIngestAnswers, "mysql-binlog-upload", ingestSubject(up));
  }
  // The stored row is read after the upload has succeeded, so the answer reports what was recorded
  // and not what the request claimed.
  const mysqlpitr::MySQLBinlogSegmentRecord& row = file.stored();
  platform::json::Writer j;
  // The tests compare this body as a whole string, so the order of the fields is part of what they
  // check.
  j.begin_object();
  j.field("binlog_file", row.BinlogFile);
  j.field("database_id", row.DatabaseID.str());
  j.key("file_seq");
  j.int64(row.FileSeq);
  j.field("gtid_last", row.GTIDLast);
  j.key("size_bytes");
  j.int64(row.SizeBytes);
  j.end_object();
  writeAgentJSON(w, 201, j.take());
}

void MySQLPITRRoutes::handleAgentListMySQLBinlogs(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const std::string raw(r.query().get("database_id"));
  if (raw.empty()) return writeAgentJSONError(w, 400, "database_id query parameter is required");
  auto dbID = UUID::parse_any_form(raw);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "database_id must be a valid UUID");
  std::optional<int64_t> from;
  // A from_seq that is present must parse. Ignoring a value such as 4x would quietly return the
  // whole list to a caller who asked for a part of it.
  if (r.query().has("from_seq")) {
    auto n = ptext::parse_int64(r.query().get("from_seq"));
    if (!n.ok()) return writeAgentJSONError(w, 400, "from_seq must be an integer");
    from = *n;
  }
  // Listing and downloading also admit an agent that is restoring the database, while the clean-up
  // asks for the bound one. The gate writes its own refusal, so an empty result just returns.
  const auto db = mysqlEngineGate(w, r, caller->TenantID, *dbID, dbAccess::BoundOrRestoring);
  if (!db) return;
  // The start is inclusive: from_seq=43 returns file 43 and leaves out 42.
  auto segs = from ? binlogs_.ListSegmentsFromSeq(r.context(), caller->TenantID, db->ID, *from)
                   : binlogs_.ListSegments(r.context(), caller->TenantID, db->ID);
  if (!segs.ok()) return writeAgentJSONError(w, 500, "could not list binlog segments");
  platform::json::Writer j;
  j.begin_array();
  for (const auto& s : *segs) writeSegment(j, s);
  j.end_array();
  writeAgentJSON(w, 200, j.take());
}

void MySQLPITRRoutes::handleAgentMySQLBinlogDownload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const std::string name(r.path_param("filename"));
  const std::string raw(r.query().get("database_id"));
  if (raw.empty()) return writeAgentJSONError(w, 400, "database_id query parameter is required");
  auto dbID = UUID::parse_any_form(raw);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "database_id must be a valid UUID");
  // As in the upload, the name is checked before it becomes part of a storage key.
  if (!isArchivableBinlogName(name)) return writeAgentJSONError(w, 400, invalidName(name));
  const auto db = mysqlEngineGate(w, r, caller->TenantID, *dbID, dbAccess::BoundOrRestoring);
  if (!db) return;
  const auto target = activeTarget(w, r, "mysql-binlog-download");
  if (!target) return;
  // The sealer is looked up for this one segment because segments of the same database may have
  // been sealed by different key providers. A name that was never archived does not fail here; it
  // is answered as not found in storage further on.
  auto sealer = binlogs_.Sealer(r.context(), caller->TenantID, db->ID, name);
  if (!sealer.ok()) {
    log::printf("[mysql-binlog-download] sealer (tenant=%s db=%s file=%s): %v", caller->TenantID.str(), db->ID.str(),
                name, sealer.error());
    return writeAgentJSONError(w, 500, "could not look up binlog segment");
  }
  // The key is built by the same function as in the upload, so both arrive at the same object. The
  // request is passed along because Range and If-Modified-Since are honoured when the object is
  // served.
  serveStored(w, r, *target, mysqlBinlogStorageKey(name, caller->TenantID, db->ID), *sealer, name,
              "mysql-binlog-download", "binlog segment", strf("db=%s file=%s", db->ID.str(), name));
}

// Every refusal comes before the first removal: the request body, the binding, the legal hold, the
// retention and the storage target are all settled before an object is touched.
void MySQLPITRRoutes::handleAgentMySQLBinlogCleanup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const Context& ctx = r.context();
  const auto request = readAgentArchiveCleanup(w, r);
  if (!request) return;
  const int64_t requested = request->retentionDays;
  const auto db = mysqlEngineGate(w, r, tenant, request->databaseID, dbAccess::Bound);
  if (!db) return;
  const std::string t_ = tenant.str(), d_ = db->ID.str();
  auto retention = core_.svc().retention().GetDatabaseRetention(ctx, tenant, db->ID);
  if (!retention.ok()) {
    // The database can disappear between the gate and this lookup, which is a 404 and not a server
    // error.
    if (is(retention.error(), authifadapter::ErrDatabaseNotFound)) {
      return writeAgentJSONError(w, 404, "database not found");
    }
    log::printf("[mysql-binlog-cleanup] retention lookup (tenant=%s db=%s): %v", t_, d_, retention.error());
    return writeAgentJSONError(w, 500, "could not look up database retention");
  }
  if (retention->LegalHold) {
    return writeAgentJSONError(w, 409, "database is under legal hold \u2014 binlog cleanup not permitted");
  }
  // Zero means keep forever, not zero days, and must be caught before the maximum below: max(30,
  // 0) would give 30 and start deleting.
  if (retention->RetentionDays == 0) {
    return writeAgentJSONError(w, 409, "database retention is keep-forever \u2014 binlog cleanup not permitted");
  }
  // The agent can ask for a longer period than the database's but not a shorter one. With 50 days
  // configured, a request for 3 prunes after 50; with 10 configured, a request for 30 prunes after
  // 30.
  const int64_t days = std::max(requested, retention->RetentionDays);
  const auto target = activeTarget(w, r, "mysql-binlog-cleanup");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) return writeAgentJSONError(w, 501, store.error().message());
  if (!storageTargetConfigured(w, **store)) return;

  const TimePoint cutoff = platform::base::add_calendar_days_local(core_.clock().now(), -days);
  // This finds the first file the restores still need. With a base before the cutoff that starts
  // in file 12, files 10 and 11 may go, and 12 and 13 stay however old they are.
  auto keepFrom = mysqlpitr::BinlogKeepFrom(ctx, bases_, tenant, db->ID, cutoff);
  // A failed lookup is carried over as the candidates' error, so one check covers both steps and
  // keepFrom is not dereferenced when it holds an error.
  auto candidates = keepFrom.ok() ? binlogs_.PruneCandidates(ctx, tenant, db->ID, cutoff, *keepFrom)
                                  : Result<std::vector<mysqlpitr::MySQLBinlogSegmentRecord>>(keepFrom.error());
  if (!candidates.ok()) {
    log::printf("[mysql-binlog-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, candidates.error());
    return writeAgentJSONError(w, 500, "could not prune binlog segments");
  }
  std::vector<UUID> gone;
  const archiveRemovals removal = removeArchivedRecords(core_, ctx, t, *candidates, "mysql-binlog-cleanup", gone);
  // Only the ids collected in gone lose their rows. A segment whose object was locked or could not
  // be removed keeps its row, so a later clean-up can try it again.
  auto deleted = binlogs_.PruneSegments(ctx, tenant, db->ID, gone);
  if (!deleted.ok()) {
    log::printf("[mysql-binlog-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, deleted.error());
    return writeAgentJSONError(w, 500, "could not prune binlog segments");
  }
  // Objects that could not be removed do not turn the answer into a failure: it is still a 200,
  // with the errors counted and the locked keys listed.
  answerArchiveCleanup(w, "mysql-binlog-cleanup", tenant, db->ID, ptext::format_rfc3339(cutoff), removal, *deleted);
}

}  // namespace pellomar::api
