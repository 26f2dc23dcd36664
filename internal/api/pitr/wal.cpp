// The agents' WAL archive: the upload (one walk of the archive ingest,
// internal/archiveingest, with the WAL file's rules), the list and the
// download for restores, and the clean-up of segments past retention.

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/artifact_cleanup.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/authifadapter/artifact_stores.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/serve.hpp"
#include "internal/wire/archive_lists.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

// Sent for a segment and for a .backup file alike; the download does not look at the content to
// choose a type.
constexpr std::string_view kOctetStream = "application/octet-stream";

// Cuts the time to whole seconds before formatting, so an archive time of 10:00:10.987 is given as
// 10:00:10. The segment list and the cutoff in the clean-up's answer both go through here and so
// keep the same precision.
std::string archivedAtText(TimePoint t) {
  return ptext::format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// The members a segment's answers share; the callers put the key that
// sorts before them first, as every agent answer orders its keys.
void segmentFields(platform::json::Writer& j, const pitr::WALSegmentRecord& s) {
  // A new key has to be slotted in by its name, since the writer puts keys out in the order of the
  // calls. The upload's database_id comes before lsn_end and is therefore written by the caller.
  j.field("lsn_end", s.LSNEndHex());
  j.field("lsn_start", s.LSNStartHex());
  j.field("segment_name", s.SegmentName);
  j.key("size_bytes");
  j.int64(s.SizeBytes);
  j.key("timeline");
  j.uint64(s.Timeline);
}

// One element of the segment list.
void writeSegment(platform::json::Writer& j, const pitr::WALSegmentRecord& s) {
  // The list goes through the wire type, so a change of its shape belongs there. The initialisers
  // must stay in the order in which that type declares its members, or this does not compile.
  wire::writeJSON(j, wire::walSegmentEntry{.archived_at = archivedAtText(s.ArchivedAt),
                                           .lsn_end = s.LSNEndHex(),
                                           .lsn_start = s.LSNStartHex(),
                                           .segment_name = s.SegmentName,
                                           .size_bytes = s.SizeBytes,
                                           .timeline = s.Timeline});
}

// Answers with the stored record, not with what the agent sent, so the agent sees the positions
// and size that were recorded.
std::string uploadReply(const pitr::WALSegmentRecord& s) {
  platform::json::Writer j;
  j.begin_object();
  j.field("database_id", s.DatabaseID.str());
  segmentFields(j, s);
  j.end_object();
  return j.take();
}

// The WAL archive's words for the ingest's failures.
constexpr ingestAnswer kWALIngestAnswers[] = {
    {&archiveingest::ErrWrongEngine, "WAL archiving is only supported for PostgreSQL databases", 422},
    {&archiveingest::ErrTooLarge, "WAL upload larger than 17 MiB", 413},
    {&archiveingest::ErrIndex, "could not record WAL segment metadata"},
};

}  // namespace

// Resolves the database id of a request and checks that the calling agent may use it. An empty
// result means that the error answer has already been written, so the caller must return without
// writing another. The tag only marks the log lines, and the two texts let a query parameter and a
// body member be named in the caller's own words.
std::optional<authifadapter::DatabaseRow> PITRRoutes::ownedDatabase(http::ResponseWriter& w, const http::Request& r,
                                                                    std::string_view tag, std::string_view raw,
                                                                    std::string_view missingText,
                                                                    std::string_view invalidText, bool restoreReads) {
  const agentCaller& caller = agentFromRequest(r);
  if (raw.empty()) {
    writeAgentJSONError(w, 400, missingText);
    return std::nullopt;
  }
  auto id = UUID::parse_any_form(raw);
  if (!id.ok()) {
    writeAgentJSONError(w, 400, invalidText);
    return std::nullopt;
  }
  // The tenant comes from the authenticated agent and not from the request, so an agent cannot
  // choose another tenant by naming it.
  auto db = core_.svc().databases().GetDatabaseForTenant(r.context(), caller.TenantID, *id);
  if (!db.ok()) {
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) {
      writeAgentJSONError(w, 404, "database not found");
    } else {
      log::printf("[%s] database lookup (tenant=%s db=%s): %v", tag, caller.TenantID.str(), id->str(), db.error());
      writeAgentJSONError(w, 500, "could not look up database");
    }
    return std::nullopt;
  }
  // Only the agent that serves the database may touch its WAL, and the
  // claimant of a running restore of it read it; to any other the database
  // does not exist.
  if (db->AgentID.empty() || db->AgentID != caller.AgentID) {
    // The claim is looked up only for an agent that does not serve the database, and only when the
    // caller allows restore reads. Otherwise the wrapped false stands in and leads to the 404
    // below. A database with an empty AgentID matches no agent as its server, but a restore
    // claimant can still read it.
    auto claim =
        restoreReads ? jobs_.ClaimsDatabase(r.context(), caller.AgentID, caller.TenantID, db->ID) : Result<bool>(false);
    // A failed claim lookup leaves the question open, so it answers 500; a 404 would tell a
    // restoring agent that its database is gone.
    if (!claim.ok()) {
      log::printf("[%s] restore claim (tenant=%s db=%s): %v", tag, caller.TenantID.str(), id->str(), claim.error());
      writeAgentJSONError(w, 500, "could not look up database");
      return std::nullopt;
    }
    // Status and text equal those of a failed lookup above, so keep the two in step.
    if (!*claim) {
      writeAgentJSONError(w, 404, "database not found");
      return std::nullopt;
    }
  }
  return *std::move(db);
}

// Fetches the tenant's active storage target, with the same contract as ownedDatabase: empty means
// already answered. The lookup yields an optional inside a Result, so a failed query (500) is kept
// apart from a tenant that has no active target (503), and both layers must be checked before the
// double dereference at the end.
std::optional<authifadapter::StorageTarget> PITRRoutes::activeTarget(http::ResponseWriter& w, const http::Request& r,
                                                                     std::string_view tag) {
  const UUID& tenant = agentFromRequest(r).TenantID;
  auto target = core_.svc().storageTargets().GetActiveStorageTarget(r.context(), tenant);
  if (!target.ok()) {
    log::printf("[%s] storage target (tenant=%s): %v", tag, tenant.str(), target.error());
    writeAgentJSONError(w, 500, "storage target lookup failed");
    return std::nullopt;
  }
  if (!*target) {
    writeAgentJSONError(w, 503, "no active storage target configured");
    return std::nullopt;
  }
  return **std::move(target);
}

// Checks the name, the header and the id before the body is handed on, so a malformed request is
// refused without reading the segment. The database is not looked up here: the caller's tenant and
// agent travel with the upload into the ingest, whose failures are turned into answers at the end.
void PITRRoutes::handleAgentWALUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const std::string_view filename = r.path_param("filename");
  const auto name = normalizeWALArchiveName(filename);
  if (!name) {
    return writeAgentJSONError(
        w, 400, strf("invalid WAL segment name %q: must be 24 hex characters or <24hex>.<8hex>.backup", filename));
  }
  // Trimming comes first so that a header of blanks counts as missing and not as an invalid UUID.
  const std::string_view rawDB = ptext::trim_space(r.header("X-Database-ID"));
  if (rawDB.empty()) return writeAgentJSONError(w, 400, "X-Database-ID header is required");
  auto dbID = UUID::parse_any_form(rawDB);
  if (!dbID.ok()) return writeAgentJSONError(w, 400, "X-Database-ID must be a valid UUID");
  // The log positions are derived from the segment part, while the key and the stored name use the
  // archive name. A .backup file thus gets an object of its own beside the segment whose name it
  // begins with.
  auto info = pitr::ParseWALName(name->Segment);
  if (!info.ok()) return writeAgentJSONError(w, 400, "invalid WAL segment name");

  const archiveingest::ArchiveUpload up{.Tenant = caller->TenantID,
                                        .AgentID = caller->AgentID,
                                        .Database = *dbID,
                                        .Name = name->Archive,
                                        .Key = walStorageKey(name->Archive, caller->TenantID, *dbID),
                                        .Declared = r.content_length(),
                                        .Body = &r.body()};
  // The last-transaction header is passed on unparsed. The ingest works through this object, and
  // both it and the upload description, which only points at the request's body, must live until
  // Upload returns.
  archiveingest::WALFile file(walSegments_, *name, *info, std::string(r.header(pitr::kWALLastXactHeader)));
  if (Status st = ingest_.Upload(r.context(), up, file); !st.ok()) {
    return answerIngestFailure(w, st.error(), kWALIngestAnswers, "wal-upload", ingestSubject(up));
  }
  // stored() is read only after Upload has succeeded; on the failure path above there is no record
  // to report.
  writeAgentJSON(w, 201, uploadReply(file.stored()));
}

// Lists a database's segments as a JSON array, for its own agent and for the claimant of a running
// restore, which the final true admits.
void PITRRoutes::handleAgentListWALSegments(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const auto db = ownedDatabase(w, r, "wal-list", r.query().get("database_id"),
                                "database_id query parameter is required", "database_id must be a valid UUID", true);
  if (!db) return;
  const std::string t_ = caller->TenantID.str(), d_ = db->ID.str();
  // Zero is the lowest position, so a request without from_lsn starts at the beginning of the
  // archive.
  uint64_t from = 0;
  if (const std::string_view raw = ptext::trim_space(r.query().get("from_lsn")); !raw.empty()) {
    auto parsed = pitr::ParseLSN(raw);
    if (parsed.ok()) {
      from = *parsed;
    } else {
      // An unreadable position is logged and otherwise treated as absent: from_lsn=abc leaves from
      // at 0 and the agent gets the unrestricted list, not a 400.
      log::printf("[wal-list] ignoring unparseable from_lsn %q (tenant=%s db=%s): %v", raw, t_, d_, parsed.error());
    }
  }
  auto segs = walSegments_.ListSegmentsFromLSN(r.context(), from, caller->TenantID, db->ID);
  if (!segs.ok()) {
    log::printf("[wal-list] ListSegmentsFromLSN (tenant=%s db=%s): %v", t_, d_, segs.error());
    return writeAgentJSONError(w, 500, "could not list WAL segments");
  }
  // The brackets are written outside the loop, so a database without segments answers an empty
  // array with status 200.
  platform::json::Writer j;
  j.begin_array();
  for (const pitr::WALSegmentRecord& s : *segs) writeSegment(j, s);
  j.end_array();
  writeAgentJSON(w, 200, j.take());
}

// Serves one archived file in stages: name, database, target, place of the object, keys, open
// file. Each stage answers its own failure as JSON, which works because no byte of the segment is
// sent before the last call.
void PITRRoutes::handleAgentWALDownload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const std::string_view filename = r.path_param("filename");
  const auto name = normalizeWALArchiveName(filename);
  if (!name) {
    return writeAgentJSONError(
        w, 400, strf("invalid WAL segment name %q: must be 24 hex characters or <24hex>.<8hex>.backup", filename));
  }
  const auto db = ownedDatabase(w, r, "wal-download", r.query().get("database_id"),
                                "database_id query parameter is required", "database_id must be a valid UUID", true);
  if (!db) return;
  const auto target = activeTarget(w, r, "wal-download");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  // seg is a reference into name, declared along with two strings, so name has to outlive its
  // uses.
  const std::string t_ = caller->TenantID.str(), d_ = db->ID.str(), &seg = name->Archive;
  const Context& ctx = r.context();
  // The key must be built from the same three parts as in the upload; a change to one side alone
  // would leave archived segments unfound.
  const std::string key = walStorageKey(name->Archive, caller->TenantID, db->ID);

  // Only a directory must be named here: the segment may lie in a place
  // the target had before.
  auto store = core_.artifactStores().forTarget(t);
  // The store serves only to vet the target; the bytes are read from the place that
  // locateArchivedObject reports.
  if (!store.ok()) return writeAgentJSONError(w, 501, store.error().message());
  if (!(*store)->objectStore() && !storageTargetConfigured(w, **store)) return;
  // Archived before the target changed, it still lies where it was written.
  auto found = locateArchivedObject(core_, ctx, caller->TenantID, key);
  if (!found.ok()) {
    if (is(found.error(), storage::ErrArtifactNotFound)) {
      return writeAgentJSONError(w, 404, "WAL segment not found in storage");
    }
    log::printf("[wal-download] open (tenant=%s db=%s seg=%s): %v", t_, d_, seg, found.error());
    return writeAgentJSONError(w, 500, "WAL segment could not be decrypted (KMS)");
  }
  // These are references into found, which therefore has to stay in scope until the artifact is
  // open.
  const storage::ResolveResult& where = found->Where;
  const std::optional<storage::S3Config>& s3 = where.S3;
  const bool encrypted = found->Encrypted;
  // An encrypted segment is read with the provider that sealed it and the
  // key its own metadata names, whatever the target's switch says today.
  storage::ReadKeyProvider keys;
  // For a plain segment keys stays as constructed and no sealer is looked up, so reading it does
  // not depend on a key provider.
  if (encrypted) {
    auto sealer = walSegments_.Sealer(ctx, caller->TenantID, db->ID, name->Archive);
    // The conditional carries a failed sealer lookup over into the other Result type, so that one
    // branch answers both failures and the sealer is not dereferenced without a value.
    auto readKeys = sealer.ok() ? archiveReadKeys(core_, ctx, sealer->Provider, sealer->Endpoint)
                                : Result<storage::ReadKeyProvider>(sealer.error());
    if (!readKeys.ok()) {
      log::printf("[wal-download] kms provider (tenant=%s): %v", t_, readKeys.error());
      return writeAgentJSONError(w, 500, "WAL segment is KMS-encrypted but cannot be decrypted");
    }
    keys = std::move(*readKeys);
  }
  auto opened = storage::openBackupArtifactForServe(ctx, where, s3 ? &*s3 : nullptr, keys, storage::systemTempDir());
  if (!opened.ok()) {
    // The object was found but cannot be decrypted, which must not look like a missing segment,
    // hence 500 and not 404.
    if (is(opened.error(), storage::errArtifactDecryptFailed)) {
      log::printf("[wal-download] decrypt failed (tenant=%s db=%s seg=%s): %v", t_, d_, seg, opened.error());
      return writeAgentJSONError(w, 500, "WAL segment could not be decrypted (KMS)");
    }
    log::printf("[wal-download] open (tenant=%s db=%s seg=%s): %v", t_, d_, seg, opened.error());
    return writeAgentJSONError(w, 404, "WAL segment not found in storage");
  }
  // The name goes into the quotes unescaped, which holds as long as normalizeWALArchiveName admits
  // only hex digits and the .backup form.
  w.set("Content-Disposition", "attachment; filename=\"" + seg + "\"");
  w.set("Cache-Control", "no-store");
  http::serve_open_file(w, r, opened->fd(), opened->size(), opened->modified(), kOctetStream);
}

// Deletes segments past retention. The refusals come first, then the cutoff is fixed, the objects
// are removed, and last the records. Unlike the list and the download, it does not ask
// ownedDatabase to admit a restore claimant.
void PITRRoutes::handleAgentWALCleanup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const Context& ctx = r.context();
  const auto request = readAgentArchiveCleanup(w, r);
  if (!request) return;
  const std::string& rawID = request->rawID;
  const int64_t requested = request->retentionDays;
  const auto db = ownedDatabase(w, r, "wal-cleanup", rawID, "database_id is required", "invalid database_id");
  if (!db) return;
  const std::string t_ = tenant.str(), d_ = db->ID.str();
  auto retention = core_.svc().retention().GetDatabaseRetention(ctx, tenant, db->ID);
  if (!retention.ok()) {
    // The database was found a moment ago, but it can vanish between the two lookups, so this case
    // is answered as not found here too.
    if (is(retention.error(), authifadapter::ErrDatabaseNotFound)) {
      return writeAgentJSONError(w, 404, "database not found");
    }
    log::printf("[wal-cleanup] retention lookup (tenant=%s db=%s): %v", t_, d_, retention.error());
    return writeAgentJSONError(w, 500, "could not look up database retention");
  }
  if (retention->LegalHold) {
    return writeAgentJSONError(w, 409, "database is under legal hold \u2014 WAL cleanup not permitted");
  }
  // Zero means no limit and must be caught before the maximum below: with 7 days requested, max(7,
  // 0) would give 7 and delete WAL that is to be kept forever.
  if (retention->RetentionDays == 0) {
    return writeAgentJSONError(
        w, 409, "WAL cleanup not permitted: the database keeps its backups without limit (retention_days 0)");
  }
  // An agent can lengthen the retention but not shorten it: 7 requested against 30 stored gives
  // 30, and 60 against 30 gives 60.
  const int64_t days = std::max(requested, retention->RetentionDays);
  const auto target = activeTarget(w, r, "wal-cleanup");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  auto store = core_.artifactStores().forTarget(t);
  if (!store.ok()) return writeAgentJSONError(w, 501, "storage target kind does not support cleanup");
  // Asked of every kind of target, object stores included, and before anything is deleted.
  if (!storageTargetConfigured(w, **store)) return;

  // Calendar days in the console's local time, the time of day kept.
  const TimePoint cutoff = platform::base::add_calendar_days_local(core_.clock().now(), -days);
  // The clock is read once and the same cutoff serves the selection, the pruning and the answer; a
  // second reading could let a segment age past it in between.
  auto candidates = walSegments_.PruneCandidates(ctx, cutoff, tenant, db->ID);
  if (!candidates.ok()) {
    log::printf("[wal-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, candidates.error());
    return writeAgentJSONError(w, 500, "could not prune WAL segments");
  }
  std::vector<UUID> gone;
  // Objects go before records. If the run stops in between, the records still name what was to be
  // removed and a later run can pick them up; the other order could leave objects that no record
  // points to.
  const archiveRemovals removal = removeArchivedRecords(core_, ctx, t, *candidates, "wal-cleanup", gone);
  // Passing gone along with the cutoff ties the deletion of records to the ids collected during
  // removal. If this step fails, the agent gets a 500 although objects may already have been
  // removed.
  auto deleted = walSegments_.PruneSegments(ctx, cutoff, tenant, db->ID, gone);
  if (!deleted.ok()) {
    log::printf("[wal-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, deleted.error());
    return writeAgentJSONError(w, 500, "could not prune WAL segments");
  }
  answerArchiveCleanup(w, "wal-cleanup", tenant, db->ID, archivedAtText(cutoff), removal, *deleted);
}

}  // namespace pellomar::api
