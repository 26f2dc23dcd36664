// The agents' binlog archive. A file name is taken once per database: an
// upload for a name already indexed is refused and writes nothing, so what
// a restore replays never changes under it; a stored object without an
// index row (its recording failed) is written again. On a directory target
// the file goes to a temporary name beside its final one (mode 0640, the
// target's group, flushed) and is renamed into place. Clean-up removes the
// objects first and only then the rows of the objects that are gone, and
// never what the newest base backup before the cutoff still needs.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/artifact_cleanup.hpp"
#include "internal/api/core/write_policy.hpp"
#include "internal/api/mysqlpitr/mysqlpitr_routes.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/number.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/wire/archive_lists.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

constexpr std::string_view kTooLarge = "binlog file exceeds 2 GiB";

std::string invalidName(std::string_view name) {
  return strf("invalid binlog file name %q: must match %s", name, kBinlogNamePattern);
}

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

void MySQLPITRRoutes::handleAgentMySQLBinlogUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const std::string_view rawDB = ptext::trim_space(r.header("X-Database-ID"));
  if (rawDB.empty()) return writeAgentJSONError(w, 400, "X-Database-ID header is required");
  auto dbID = UUID::parse_any_form(rawDB);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "X-Database-ID must be a valid UUID");
  const auto db = mysqlEngineGate(w, r, tenant, *dbID, dbAccess::Bound);
  if (!db) return;
  const std::string name(r.path_param("filename"));
  if (!isArchivableBinlogName(name)) return writeAgentJSONError(w, 400, invalidName(name));
  auto seq = mysqlpitr::ParseBinlogFileSeq(name);
  if (!seq.ok()) return writeAgentJSONError(w, 400, strf("invalid binlog file name %q: %v", name, seq.error()));
  const int64_t declared = static_cast<int64_t>(std::min<uint64_t>(r.content_length().value_or(0), INT64_MAX));
  if (declared > kBinlogUploadLimit) return writeAgentJSONError(w, 413, kTooLarge);
  const Context& ctx = r.context();
  const std::string t_ = tenant.str(), d_ = db->ID.str();

  const mysqlpitr::MySQLBinlogStore store(core_.pool());
  auto indexed = store.Find(ctx, tenant, db->ID, name);
  if (!indexed.ok()) {
    log::printf("[mysql-binlog-upload] lookup (tenant=%s db=%s file=%s): %v", t_, d_, name, indexed.error());
    return writeAgentJSONError(w, 500, "could not record binlog segment metadata");
  }
  if (*indexed) {
    return writeAgentJSONError(w, 409, strf("binlog file %q is already archived for this database", name));
  }

  const auto target = activeTarget(w, r, "mysql-binlog-upload");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  auto policy = resolveArtifactWritePolicy(core_, ctx, &t, tenant, db->ID);
  if (!policy.ok()) return writeArtifactPolicyError(w, policy.error());
  const std::string key = mysqlBinlogStorageKey(name, tenant, db->ID);
  const auto firstAt = parseMySQLEventTime(r.header("X-Binlog-First-Event-At"));
  const auto lastAt = parseMySQLEventTime(r.header("X-Binlog-Last-Event-At"));
  const std::string gtidFirst(r.header("X-Binlog-Gtid-First")), gtidLast(r.header("X-Binlog-Gtid-Last"));

  limitedBody body(r.body(), kBinlogUploadLimit);
  // The failure's answer: 413 when the body outgrew the limit.
  auto failed = [&](std::string_view what, const Error& e) {
    if (body.tooLarge()) return writeAgentJSONError(w, 413, kTooLarge);
    log::printf("[mysql-binlog-upload] %s (tenant=%s db=%s file=%s): %v", what, t_, d_, name, e);
    writeAgentStorageWriteError(w, e, 500, "upload failed");
  };
  int64_t written = 0;
  if (t.Kind == "s3") {
    if (ptext::trim_space(t.S3Bucket).empty()) {
      return writeAgentJSONError(w, 503, "storage target has no bucket configured");
    }
    if (policy->kmsProvider) {
      auto [n, st] = writeEncryptedArtifact(core_, ctx, t, key, body, *policy);
      if (!st.ok()) return failed("write", st.error());
      written = n;
    } else {
      const storage::S3Config cfg = authifadapter::s3ConfigFromTarget(t, core_.svc().egressTransport());
      auto n = storage::S3Write(ctx, cfg, key, body, declared > 0 ? declared : -1,
                                policy->s3WriteOpts ? &*policy->s3WriteOpts : nullptr);
      if (!n.ok()) return failed("write", n.error());
      written = *n;
    }
  } else {
    if (ptext::trim_space(t.Path).empty()) return writeAgentJSONError(w, 503, "storage target has no path configured");
    const std::string file = std::filesystem::path(t.Path + "/" + key).lexically_normal().string();
    if (Status st = storage::MkdirAllGroup(std::filesystem::path(file).parent_path().string(), t.Path); !st.ok()) {
      log::printf("[mysql-binlog-upload] mkdir (tenant=%s db=%s file=%s): %v", t_, d_, name, st.error());
      return writeAgentJSONError(w, 500, "could not create storage directory");
    }
    if (policy->kmsProvider) {
      auto staged = storage::StageEncryptedFile(ctx, file, body, policy->kmsProvider.get(), policy->kmsVersion,
                                                policy->kmsKeyID, t.Path);
      Status st = staged.ok() ? storage::PlaceEncryptedFile(*staged, true) : Status(staged.error());
      if (!st.ok()) return failed("write (kms)", st.error());
      written = body.count();
    } else {
      auto tmp = storage::tempFile::beside(file);
      if (!tmp.ok()) {
        log::printf("[mysql-binlog-upload] create (tenant=%s db=%s file=%s): %v", t_, d_, name, tmp.error());
        return writeAgentJSONError(w, 500, "could not open upload target");
      }
      auto copied = platform::io::copy(body, **tmp, 1 << 20);
      Status st = copied.ok() ? Status() : Status(copied.error());
      // Without the target's group the file is not readable where the
      // target is read: not stored.
      if (st.ok()) st = (*tmp)->chgrpLike(t.Path);
      if (st.ok()) st = (*tmp)->sync();
      if (st.ok()) st = (*tmp)->renameTo(file);
      if (st.ok()) {
        // A side file left from an encrypted upload would make the plain
        // bytes read as a sealed stream.
        st = storage::safeRemove(file + std::string(storage::kKMSSideFileSuffix));
      }
      if (st.ok()) st = platform::fs::fsync_dir(platform::fs::dir_of(file));
      if (!st.ok()) return failed("write", st.error());
      written = body.count();
    }
  }
  const int64_t size = declared != 0 ? declared : written;
  auto row = store.IngestSegment(ctx, tenant, db->ID, name, *seq, gtidFirst, gtidLast, size, firstAt, lastAt, key);
  if (!row.ok()) {
    log::printf("[mysql-binlog-upload] DB ingest (tenant=%s db=%s file=%s): %v", t_, d_, name, row.error());
    return writeAgentJSONError(w, 500, "could not record binlog segment metadata");
  }
  // Without its sealer the file is read with the provider in effect, which
  // the KMS page binds to it before a change: logged, not refused.
  if (Status st = store.RecordSealer(ctx, tenant, db->ID, name, sealerOf(*policy)); !st.ok()) {
    log::printf("[mysql-binlog-upload] sealer (tenant=%s db=%s file=%s): %v", t_, d_, name, st.error());
  }
  platform::json::Writer j;
  j.begin_object();
  j.field("binlog_file", row->BinlogFile);
  j.field("database_id", row->DatabaseID.str());
  j.key("file_seq");
  j.int64(row->FileSeq);
  j.field("gtid_last", row->GTIDLast);
  j.key("size_bytes");
  j.int64(row->SizeBytes);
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
  if (r.query().has("from_seq")) {
    auto n = ptext::parse_int64(r.query().get("from_seq"));
    if (!n.ok()) return writeAgentJSONError(w, 400, "from_seq must be an integer");
    from = *n;
  }
  const auto db = mysqlEngineGate(w, r, caller->TenantID, *dbID, dbAccess::BoundOrRestoring);
  if (!db) return;
  const mysqlpitr::MySQLBinlogStore store(core_.pool());
  auto segs = from ? store.ListSegmentsFromSeq(r.context(), caller->TenantID, db->ID, *from)
                   : store.ListSegments(r.context(), caller->TenantID, db->ID);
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
  if (!isArchivableBinlogName(name)) return writeAgentJSONError(w, 400, invalidName(name));
  const auto db = mysqlEngineGate(w, r, caller->TenantID, *dbID, dbAccess::BoundOrRestoring);
  if (!db) return;
  const auto target = activeTarget(w, r, "mysql-binlog-download");
  if (!target) return;
  auto sealer = mysqlpitr::MySQLBinlogStore(core_.pool()).Sealer(r.context(), caller->TenantID, db->ID, name);
  if (!sealer.ok()) {
    log::printf("[mysql-binlog-download] sealer (tenant=%s db=%s file=%s): %v", caller->TenantID.str(), db->ID.str(),
                name, sealer.error());
    return writeAgentJSONError(w, 500, "could not look up binlog segment");
  }
  serveStored(w, r, *target, mysqlBinlogStorageKey(name, caller->TenantID, db->ID), *sealer, name,
              "mysql-binlog-download", "binlog segment", strf("db=%s file=%s", db->ID.str(), name));
}

void MySQLPITRRoutes::handleAgentMySQLBinlogCleanup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const Context& ctx = r.context();
  std::string rawID;
  int64_t requested = 0;
  {
    auto doc = platform::json::parse_reader(r.body(), kMySQLJobBodyLimit);
    bool ok = doc.ok() && doc->is_object();
    if (ok) {
      auto id = platform::json::get_optional_string(*doc, "database_id");
      auto days = platform::json::get_optional_int64(*doc, "retention_days");
      ok = id.ok() && days.ok();
      if (ok) {
        rawID = id->value_or("");
        requested = days->value_or(0);
      }
    }
    if (!ok) return writeAgentJSONError(w, 400, "invalid request body");
  }
  if (rawID.empty()) return writeAgentJSONError(w, 400, "database_id is required");
  auto dbID = UUID::parse_any_form(rawID);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  if (requested <= 0) return writeAgentJSONError(w, 400, "retention_days must be greater than 0");
  const auto db = mysqlEngineGate(w, r, tenant, *dbID, dbAccess::Bound);
  if (!db) return;
  const std::string t_ = tenant.str(), d_ = db->ID.str();
  auto retention = core_.svc().GetDatabaseRetention(ctx, tenant, db->ID);
  if (!retention.ok()) {
    if (is(retention.error(), authifadapter::ErrDatabaseNotFound)) {
      return writeAgentJSONError(w, 404, "database not found");
    }
    log::printf("[mysql-binlog-cleanup] retention lookup (tenant=%s db=%s): %v", t_, d_, retention.error());
    return writeAgentJSONError(w, 500, "could not look up database retention");
  }
  if (retention->LegalHold) {
    return writeAgentJSONError(w, 409, "database is under legal hold \u2014 binlog cleanup not permitted");
  }
  if (retention->RetentionDays == 0) {
    return writeAgentJSONError(w, 409, "database retention is keep-forever \u2014 binlog cleanup not permitted");
  }
  const int64_t days = std::max(requested, retention->RetentionDays);
  const auto target = activeTarget(w, r, "mysql-binlog-cleanup");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  if (!storageTargetConfigured(w, t)) return;

  const TimePoint cutoff = platform::base::add_calendar_days_local(core_.clock().now(), -days);
  // Restores from the newest base backup before the cutoff replay from its
  // start file on, and later base backups start later: what lies there
  // stays. Without such a base backup the oldest one decides; one whose
  // coordinate does not read could start anywhere, so nothing goes.
  const mysqlpitr::MySQLBasebackupStore bases(core_.pool());
  auto anchor = bases.LatestUploadedBeforeTime(ctx, tenant, db->ID, cutoff);
  if (!anchor.ok() && is(anchor.error(), platform::pg::ErrNoRows)) {
    anchor = bases.OldestUploaded(ctx, tenant, db->ID);
  }
  std::optional<int64_t> keepFrom;
  if (anchor.ok()) {
    auto seq = mysqlpitr::ParseBinlogFileSeq(anchor->BinlogFile);
    keepFrom = seq.ok() ? *seq : std::numeric_limits<int64_t>::min();
  } else if (!is(anchor.error(), platform::pg::ErrNoRows)) {
    log::printf("[mysql-binlog-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, anchor.error());
    return writeAgentJSONError(w, 500, "could not prune binlog segments");
  }
  const mysqlpitr::MySQLBinlogStore store(core_.pool());
  auto candidates = store.PruneCandidates(ctx, tenant, db->ID, cutoff, keepFrom);
  if (!candidates.ok()) {
    log::printf("[mysql-binlog-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, candidates.error());
    return writeAgentJSONError(w, 500, "could not prune binlog segments");
  }
  std::vector<UUID> gone;
  const archiveRemovals removal = removeArchivedRecords(core_, ctx, t, *candidates, "mysql-binlog-cleanup", gone);
  auto deleted = store.PruneSegments(ctx, tenant, db->ID, gone);
  if (!deleted.ok()) {
    log::printf("[mysql-binlog-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, deleted.error());
    return writeAgentJSONError(w, 500, "could not prune binlog segments");
  }
  answerArchiveCleanup(w, "mysql-binlog-cleanup", tenant, db->ID, ptext::format_rfc3339(cutoff), removal, *deleted);
}

}  // namespace pellomar::api
