// The agents' WAL archive. Each WAL file is stored once: the body is read
// (counted, hashed, held to its size rules) into a temporary file, then,
// under the advisory lock of its name, either found archived already (the
// same content: accepted without rewriting anything; other content:
// refused) or put into place and indexed. On a directory target the
// temporary file lies in the final directory and is linked to its name,
// which replaces nothing; an S3 target is written from a spool file of the
// request's own that has no name on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/api/core/agent_guards.hpp"
#include "internal/api/core/artifact_cleanup.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/pitr/wal_segment_store.hpp"
#include "internal/pitr/wal_xact_scan.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/file_server.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/serve.hpp"
#include "internal/wire/archive_lists.hpp"

namespace pellomar::api {

using platform::id::UUID;
namespace ptext = platform::text;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr size_t kHeadBytes = 8;

bool isUpperHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The upload's body as it is read: counted, hashed, its first bytes kept
// and, for a WAL segment, its transaction ends read; a body that grows
// past the upload limit fails the read.
inline constexpr platform::base::Sentinel ErrWALBodyTooLarge{"WAL upload larger than the limit"};
class walBody final : public platform::io::Reader {
 public:
  walBody(platform::io::Reader& in, pitr::WALXactScanner* xact) : in_(in), xact_(xact) {}
  Result<size_t> read(char* buf, size_t n) override {
    PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, n));
    if (got == 0) return got;
    if (count_ + static_cast<int64_t>(got) > kWALUploadLimit) {
      tooLarge_ = true;
      return Error(ErrWALBodyTooLarge);
    }
    const std::string_view data(buf, got);
    if (head_.size() < kHeadBytes) head_.append(data.substr(0, kHeadBytes - head_.size()));
    hash_.update(data);
    if (xact_ != nullptr) xact_->write(data);
    count_ += static_cast<int64_t>(got);
    return got;
  }
  int64_t count() const { return count_; }
  const std::string& head() const { return head_; }
  bool tooLarge() const { return tooLarge_; }
  std::string sha256() { return platform::crypto::digest_hex(hash_.finish()); }

 private:
  platform::io::Reader& in_;
  pitr::WALXactScanner* xact_;
  int64_t count_ = 0;
  std::string head_;
  platform::crypto::Sha256 hash_;
  bool tooLarge_ = false;
};

// A file of the request's own in the system's temporary directory, gone
// from the directory as soon as it is made (mode 0600 until then), so
// nothing of it outlives the request.
class spoolFile {
 public:
  static Result<spoolFile> make() {
    std::string name = storage::systemTempDir() + "/pellomar-wal-spool-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(strf("create spool file: %s", std::strerror(errno)));
    ::unlink(name.c_str());
    return spoolFile(fd);
  }
  spoolFile(spoolFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  spoolFile& operator=(spoolFile&&) = delete;
  ~spoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status fill(platform::io::Reader& in) {
    platform::io::FdWriter out(fd_, "spool");
    if (auto copied = platform::io::copy(in, out, 1 << 20); !copied.ok()) return copied.error();
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Error(strf("rewind spool file: %s", std::strerror(errno)));
    return Status();
  }
  int fd() const { return fd_; }

 private:
  explicit spoolFile(int fd) : fd_(fd) {}
  int fd_;
};

std::string archivedAtText(TimePoint t) {
  return ptext::format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// The members a segment's answers share; the callers put the key that
// sorts before them first, as every agent answer orders its keys.
void segmentFields(platform::json::Writer& j, const pitr::WALSegmentRecord& s) {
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
  wire::writeJSON(j, wire::walSegmentEntry{.archived_at = archivedAtText(s.ArchivedAt),
                                           .lsn_end = s.LSNEndHex(),
                                           .lsn_start = s.LSNStartHex(),
                                           .segment_name = s.SegmentName,
                                           .size_bytes = s.SizeBytes,
                                           .timeline = s.Timeline});
}

std::string uploadReply(const pitr::WALSegmentRecord& s) {
  platform::json::Writer j;
  j.begin_object();
  j.field("database_id", s.DatabaseID.str());
  segmentFields(j, s);
  j.end_object();
  return j.take();
}

std::string joinKey(const std::string& base, std::string_view key) {
  return std::filesystem::path(base + "/" + std::string(key)).lexically_normal().string();
}

}  // namespace

std::optional<walArchiveName> normalizeWALArchiveName(std::string_view name) {
  const std::string upper = ptext::ascii_upper(name);
  if (upper.size() == 24 && isUpperHex(upper)) return walArchiveName{upper, upper};
  if (upper.size() == 40 && isUpperHex(std::string_view(upper).substr(0, 24)) && upper[24] == '.' &&
      isUpperHex(std::string_view(upper).substr(25, 8)) && std::string_view(upper).substr(33) == ".BACKUP") {
    return walArchiveName{upper, upper.substr(0, 24)};
  }
  return std::nullopt;
}

std::string walStorageKey(std::string_view archive, const UUID& tenant, const UUID& database) {
  return tenant.str() + "/wal/" + database.str() + "/" + std::string(archive);
}

bool isAgentEncryptedStream(std::string_view head) {
  static constexpr std::string_view kMagics[] = {{"PCGCM\x00", 6}, {"PCGCM\x03", 6}, "PCENV"};
  return std::any_of(std::begin(kMagics), std::end(kMagics),
                     [&](std::string_view m) { return head.substr(0, m.size()) == m; });
}

std::optional<walBodyRefusal> refuseWALBody(bool history, int64_t size, std::string_view head) {
  if (size == 0) return walBodyRefusal{400, "empty WAL upload refused"};
  if (size > kWALUploadLimit) return walBodyRefusal{413, "WAL upload larger than 17 MiB"};
  if (history) {
    if (size > kWALHistoryLimit)
      return walBodyRefusal{400, strf("WAL history file must be at most %d bytes, got %d", kWALHistoryLimit, size)};
    return std::nullopt;
  }
  if (!isAgentEncryptedStream(head) && size != static_cast<int64_t>(pitr::kWALSegmentSize)) {
    return walBodyRefusal{400, strf("WAL segment must be %d bytes, got %d", pitr::kWALSegmentSize, size)};
  }
  return std::nullopt;
}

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
  auto db = core_.svc().GetDatabaseForTenant(r.context(), caller.TenantID, *id);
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
    auto claim = restoreReads
                     ? pitr::NewStore(core_.pool()).ClaimsDatabase(r.context(), caller.AgentID, caller.TenantID, db->ID)
                     : Result<bool>(false);
    if (!claim.ok()) {
      log::printf("[%s] restore claim (tenant=%s db=%s): %v", tag, caller.TenantID.str(), id->str(), claim.error());
      writeAgentJSONError(w, 500, "could not look up database");
      return std::nullopt;
    }
    if (!*claim) {
      writeAgentJSONError(w, 404, "database not found");
      return std::nullopt;
    }
  }
  return *std::move(db);
}

std::optional<authifadapter::StorageTarget> PITRRoutes::activeTarget(http::ResponseWriter& w, const http::Request& r,
                                                                     std::string_view tag) {
  const UUID& tenant = agentFromRequest(r).TenantID;
  auto target = core_.svc().GetActiveStorageTarget(r.context(), tenant);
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

void PITRRoutes::handleAgentWALUpload(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const std::string_view filename = r.path_param("filename");
  const auto name = normalizeWALArchiveName(filename);
  if (!name) {
    return writeAgentJSONError(
        w, 400, strf("invalid WAL segment name %q: must be 24 hex characters or <24hex>.<8hex>.backup", filename));
  }
  const auto db = ownedDatabase(w, r, "wal-upload", ptext::trim_space(r.header("X-Database-ID")),
                                "X-Database-ID header is required", "X-Database-ID must be a valid UUID");
  if (!db) return;
  if (db->Engine != "postgresql") {
    return writeAgentJSONError(w, 422, "WAL archiving is only supported for PostgreSQL databases");
  }
  auto info = pitr::ParseWALName(name->Segment);
  if (!info.ok()) return writeAgentJSONError(w, 400, "invalid WAL segment name");
  const bool history = name->Archive.size() != 24;
  if (auto declared = r.content_length(); declared && *declared > static_cast<uint64_t>(kWALUploadLimit)) {
    return writeAgentJSONError(w, 413, "WAL upload larger than 17 MiB");
  }

  const auto target = activeTarget(w, r, "wal-upload");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  const bool s3 = t.Kind == "s3";
  if (s3 && ptext::trim_space(t.S3Bucket).empty()) {
    return writeAgentJSONError(w, 503, "storage target has no bucket configured");
  }
  if (!s3 && ptext::trim_space(t.Path).empty()) {
    return writeAgentJSONError(w, 503, "storage target has no path configured");
  }
  auto policy = resolveArtifactWritePolicy(core_, r.context(), &t, tenant, db->ID);
  if (!policy.ok()) return writeArtifactPolicyError(w, policy.error());
  const std::string key = walStorageKey(name->Archive, tenant, db->ID);
  const std::string t_ = tenant.str(), d_ = db->ID.str(), &seg = name->Archive;
  const Context& ctx = r.context();

  // Stage the body: its size, hash and head are known only once it is read.
  // What the segment holds bounds the targets a restore can reach.
  pitr::WALXactScanner xact(info->LSNStart);
  walBody body(r.body(), history ? nullptr : &xact);
  auto refusedWhileReading = [&]() -> bool {
    if (!body.tooLarge()) return false;
    writeAgentJSONError(w, 413, "WAL upload larger than 17 MiB");
    return true;
  };
  const std::string file = s3 ? std::string() : joinKey(t.Path, key);
  std::unique_ptr<storage::tempFile> plain;
  std::optional<storage::StagedEncryptedFile> sealed;
  std::optional<spoolFile> spool;
  if (s3) {
    auto made = spoolFile::make();
    if (!made.ok()) {
      log::printf("[wal-upload] spool (tenant=%s db=%s seg=%s): %v", t_, d_, seg, made.error());
      return writeAgentJSONError(w, 500, "upload failed");
    }
    spool.emplace(std::move(*made));
    if (Status st = spool->fill(body); !st.ok()) {
      if (refusedWhileReading()) return;
      log::printf("[wal-upload] write (tenant=%s db=%s seg=%s): %v", t_, d_, seg, st.error());
      return writeAgentJSONError(w, 500, "upload failed");
    }
  } else {
    if (Status st = storage::MkdirAllGroup(std::filesystem::path(file).parent_path().string(), t.Path); !st.ok()) {
      log::printf("[wal-upload] mkdir (tenant=%s db=%s seg=%s): %v", t_, d_, seg, st.error());
      return writeAgentStorageWriteError(w, st.error(), 500, "could not create storage directory");
    }
    if (policy->kmsProvider) {
      auto staged = storage::StageEncryptedFile(ctx, file, body, policy->kmsProvider.get(), policy->kmsVersion,
                                                policy->kmsKeyID, t.Path);
      if (!staged.ok()) {
        if (refusedWhileReading()) return;
        log::printf("[wal-upload] write (kms) (tenant=%s db=%s seg=%s): %v", t_, d_, seg, staged.error());
        return writeAgentStorageWriteError(w, staged.error(), 500, "upload failed");
      }
      sealed.emplace(std::move(*staged));
    } else {
      auto tmp = storage::tempFile::beside(file);
      if (!tmp.ok()) {
        log::printf("[wal-upload] create (tenant=%s db=%s seg=%s): %v", t_, d_, seg, tmp.error());
        return writeAgentStorageWriteError(w, tmp.error(), 500, "could not open upload target");
      }
      plain = std::move(*tmp);
      auto copied = platform::io::copy(body, *plain, 1 << 20);
      Status st = copied.ok() ? Status() : Status(copied.error());
      if (!st.ok() && refusedWhileReading()) return;
      if (st.ok()) st = plain->chgrpLike(t.Path);
      if (st.ok()) st = plain->sync();
      if (!st.ok()) {
        log::printf("[wal-upload] write (tenant=%s db=%s seg=%s): %v", t_, d_, seg, st.error());
        return writeAgentStorageWriteError(w, st.error(), 500, "upload failed");
      }
    }
  }
  if (auto refused = refuseWALBody(history, body.count(), body.head())) {
    return writeAgentJSONError(w, refused->Status, refused->Message);
  }
  const std::string sha = body.sha256();
  const int64_t size = body.count();
  // A sealed segment was read by the agent, which says so in a header.
  pitr::WALXactReading reading;
  if (!history) {
    reading = xact.read() ? pitr::WALXactReading{.Scanned = true, .LastXactAt = xact.lastXactAt()}
                          : pitr::ParseWALLastXact(r.header(pitr::kWALLastXactHeader));
  }

  // Puts the staged body under its name; false after answering.
  auto place = [&]() -> bool {
    Status st;
    if (s3) {
      platform::io::FdReader in(spool->fd(), "spool");
      if (policy->kmsProvider) {
        st = writeEncryptedArtifact(core_, ctx, t, key, in, *policy).second;
      } else {
        const storage::S3Config cfg = authifadapter::s3ConfigFromTarget(t, core_.svc().egressTransport());
        auto written = storage::S3Write(ctx, cfg, key, in, size, policy->s3WriteOpts ? &*policy->s3WriteOpts : nullptr);
        if (!written.ok()) st = written.error();
      }
    } else {
      auto link = [&]() -> Status {
        if (sealed) return storage::PlaceEncryptedFile(*sealed, false);
        PLM_TRY(plain->linkTo(file));
        return platform::fs::fsync_dir(platform::fs::dir_of(file));
      };
      st = link();
      // Under the lock and without an index row, what stands under the
      // name is what an upload left whose recording failed: not archived.
      if (!st.ok() && is(st.error(), storage::ErrFileExists)) {
        Status cleared = storage::safeRemove(file + std::string(storage::kKMSSideFileSuffix));
        if (cleared.ok()) cleared = storage::safeRemove(file);
        st = cleared.ok() ? link() : cleared;
      }
    }
    if (!st.ok()) {
      log::printf("[wal-upload] write (tenant=%s db=%s seg=%s): %v", t_, d_, seg, st.error());
      writeAgentStorageWriteError(w, st.error(), 500, "upload failed");
      return false;
    }
    return true;
  };

  const pitr::WALSegmentStore store(core_.pool());
  std::optional<pitr::WALSegmentRecord> stored;
  bool answered = false;
  Status locked = store.WithNameLock(ctx, tenant, db->ID, name->Archive, [&](const auto& lock) -> Status {
    PLM_ASSIGN_OR_RETURN(std::optional<pitr::WALSegmentRecord> existing, lock.Find());
    if (existing) {
      // Rows from before the hash was kept cannot be compared; what is
      // archived is never rewritten.
      if (!existing->SHA256.empty() && existing->SHA256 != sha) {
        log::printf("[wal-upload] conflicting re-upload (tenant=%s db=%s seg=%s)", t_, d_, seg);
        writeAgentJSONError(w, 409, strf("WAL segment %s is already archived with different content", seg));
        answered = true;
        return Status();
      }
      stored = std::move(existing);
      return Status();
    }
    if (!place()) {
      answered = true;
      return Status();
    }
    PLM_ASSIGN_OR_RETURN(pitr::WALSegmentRecord row,
                         lock.IngestSegment(info->LSNStart, info->LSNEnd, info->Timeline, size, key, sha, reading));
    // With its row, so that no archived file is read with another provider
    // than the one that sealed it.
    PLM_TRY(lock.RecordSealer(archiveSealerOf(*policy)));
    stored = std::move(row);
    return Status();
  });
  if (answered) return;
  if (!locked.ok()) {
    log::printf("[wal-upload] DB ingest (tenant=%s db=%s seg=%s): %v", t_, d_, seg, locked.error());
    return writeAgentJSONError(w, 500, "could not record WAL segment metadata");
  }
  writeAgentJSON(w, 201, uploadReply(*stored));
}

void PITRRoutes::handleAgentListWALSegments(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const auto db = ownedDatabase(w, r, "wal-list", r.query().get("database_id"),
                                "database_id query parameter is required", "database_id must be a valid UUID", true);
  if (!db) return;
  const std::string t_ = caller->TenantID.str(), d_ = db->ID.str();
  uint64_t from = 0;
  if (const std::string_view raw = ptext::trim_space(r.query().get("from_lsn")); !raw.empty()) {
    auto parsed = pitr::ParseLSN(raw);
    if (parsed.ok()) {
      from = *parsed;
    } else {
      log::printf("[wal-list] ignoring unparseable from_lsn %q (tenant=%s db=%s): %v", raw, t_, d_, parsed.error());
    }
  }
  auto segs = pitr::WALSegmentStore(core_.pool()).ListSegmentsFromLSN(r.context(), from, caller->TenantID, db->ID);
  if (!segs.ok()) {
    log::printf("[wal-list] ListSegmentsFromLSN (tenant=%s db=%s): %v", t_, d_, segs.error());
    return writeAgentJSONError(w, 500, "could not list WAL segments");
  }
  platform::json::Writer j;
  j.begin_array();
  for (const pitr::WALSegmentRecord& s : *segs) writeSegment(j, s);
  j.end_array();
  writeAgentJSON(w, 200, j.take());
}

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
  const std::string t_ = caller->TenantID.str(), d_ = db->ID.str(), &seg = name->Archive;
  const Context& ctx = r.context();
  const std::string key = walStorageKey(name->Archive, caller->TenantID, db->ID);

  if (t.Kind != "s3" && ptext::trim_space(t.Path).empty()) {
    return writeAgentJSONError(w, 503, "storage target has no path configured");
  }
  // Archived before the target changed, it still lies where it was written.
  auto found = locateArchivedObject(core_, ctx, caller->TenantID, key);
  if (!found.ok()) {
    if (is(found.error(), storage::ErrArtifactNotFound)) {
      return writeAgentJSONError(w, 404, "WAL segment not found in storage");
    }
    log::printf("[wal-download] open (tenant=%s db=%s seg=%s): %v", t_, d_, seg, found.error());
    return writeAgentJSONError(w, 500, "WAL segment could not be decrypted (KMS)");
  }
  const storage::ResolveResult& where = found->Where;
  const std::optional<storage::S3Config>& s3 = where.S3;
  const bool encrypted = found->Encrypted;
  // An encrypted segment is read with the provider that sealed it and the
  // key its own metadata names, whatever the target's switch says today.
  storage::ReadKeyProvider keys;
  if (encrypted) {
    auto sealer = pitr::WALSegmentStore(core_.pool()).Sealer(ctx, caller->TenantID, db->ID, name->Archive);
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
    if (is(opened.error(), storage::errArtifactDecryptFailed)) {
      log::printf("[wal-download] decrypt failed (tenant=%s db=%s seg=%s): %v", t_, d_, seg, opened.error());
      return writeAgentJSONError(w, 500, "WAL segment could not be decrypted (KMS)");
    }
    log::printf("[wal-download] open (tenant=%s db=%s seg=%s): %v", t_, d_, seg, opened.error());
    return writeAgentJSONError(w, 404, "WAL segment not found in storage");
  }
  w.set("Content-Disposition", "attachment; filename=\"" + seg + "\"");
  w.set("Cache-Control", "no-store");
  http::serve_open_file(w, r, opened->fd(), opened->size(), opened->modified(), kOctetStream);
}

void PITRRoutes::handleAgentWALCleanup(http::ResponseWriter& w, http::Request& r) {
  const auto caller = resolveAgentAuth(w, r);
  if (!caller) return;
  const UUID tenant = caller->TenantID;
  const Context& ctx = r.context();
  auto doc = platform::json::parse_reader(r.body(), 1 << 20);
  std::string rawID;
  int64_t requested = 0;
  {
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
  if (!UUID::parse_any_form(rawID).ok()) return writeAgentJSONError(w, 400, "invalid database_id");
  if (requested <= 0) return writeAgentJSONError(w, 400, "retention_days must be greater than 0");
  const auto db = ownedDatabase(w, r, "wal-cleanup", rawID, "database_id is required", "invalid database_id");
  if (!db) return;
  const std::string t_ = tenant.str(), d_ = db->ID.str();
  auto retention = core_.svc().GetDatabaseRetention(ctx, tenant, db->ID);
  if (!retention.ok()) {
    if (is(retention.error(), authifadapter::ErrDatabaseNotFound)) {
      return writeAgentJSONError(w, 404, "database not found");
    }
    log::printf("[wal-cleanup] retention lookup (tenant=%s db=%s): %v", t_, d_, retention.error());
    return writeAgentJSONError(w, 500, "could not look up database retention");
  }
  if (retention->LegalHold) {
    return writeAgentJSONError(w, 409, "database is under legal hold \u2014 WAL cleanup not permitted");
  }
  if (retention->RetentionDays == 0) {
    return writeAgentJSONError(
        w, 409, "WAL cleanup not permitted: the database keeps its backups without limit (retention_days 0)");
  }
  const int64_t days = std::max(requested, retention->RetentionDays);
  const auto target = activeTarget(w, r, "wal-cleanup");
  if (!target) return;
  const authifadapter::StorageTarget& t = *target;
  if (t.Kind != "local" && t.Kind != "mounted" && t.Kind != "s3") {
    return writeAgentJSONError(w, 501, "storage target kind does not support cleanup");
  }
  if (!storageTargetConfigured(w, t)) return;

  // Calendar days in the console's local time, the time of day kept.
  const TimePoint cutoff = platform::base::add_calendar_days_local(core_.clock().now(), -days);
  const pitr::WALSegmentStore store(core_.pool());
  auto candidates = store.PruneCandidates(ctx, cutoff, tenant, db->ID);
  if (!candidates.ok()) {
    log::printf("[wal-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, candidates.error());
    return writeAgentJSONError(w, 500, "could not prune WAL segments");
  }
  std::vector<UUID> gone;
  const archiveRemovals removal = removeArchivedRecords(core_, ctx, t, *candidates, "wal-cleanup", gone);
  auto deleted = store.PruneSegments(ctx, cutoff, tenant, db->ID, gone);
  if (!deleted.ok()) {
    log::printf("[wal-cleanup] prune failed (tenant=%s db=%s): %v", t_, d_, deleted.error());
    return writeAgentJSONError(w, 500, "could not prune WAL segments");
  }
  answerArchiveCleanup(w, "wal-cleanup", tenant, db->ID, archivedAtText(cutoff), removal, *deleted);
}

}  // namespace pellomar::api
