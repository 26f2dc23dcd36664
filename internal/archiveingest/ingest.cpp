#include "internal/archiveingest/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/archiveingest/stored_objects.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/remove.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/serve.hpp"

namespace pellomar::archiveingest {

namespace ptext = platform::text;
using platform::base::strf;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// The upload's body as it is read: counted, held to the limit, its first
// bytes kept and, where the file keeps one, hashed; the file sees every
// byte.
class archiveBody final : public platform::io::Reader {
 public:
  archiveBody(platform::io::Reader& in, ArchiveFile& file, bool hash) : in_(in), file_(file), hash_(hash) {}
  Result<size_t> read(char* buf, size_t n) override {
    PLM_ASSIGN_OR_RETURN(size_t got, in_.read(buf, n));
    if (got == 0) return got;
    if (count_ + static_cast<int64_t>(got) > file_.limit()) {
      tooLarge_ = true;
      return Error(ErrTooLarge);
    }
    const std::string_view data(buf, got);
    if (head_.size() < ArchiveFile::kHeadBytes) head_.append(data.substr(0, ArchiveFile::kHeadBytes - head_.size()));
    if (hash_) sha_.update(data);
    file_.observe(data);
    count_ += static_cast<int64_t>(got);
    return got;
  }
  int64_t count() const { return count_; }
  const std::string& head() const { return head_; }
  bool tooLarge() const { return tooLarge_; }
  std::string sha256() { return hash_ ? platform::crypto::digest_hex(sha_.finish()) : std::string(); }

 private:
  platform::io::Reader& in_;
  ArchiveFile& file_;
  bool hash_;
  int64_t count_ = 0;
  std::string head_;
  platform::crypto::Sha256 sha_;
  bool tooLarge_ = false;
};

// A file of the upload's own in the system's temporary directory, gone
// from the directory as soon as it is made (mode 0600 until then), so
// nothing of it outlives the upload.
class spoolFile {
 public:
  static Result<std::unique_ptr<spoolFile>> make() {
    std::string name = storage::systemTempDir() + "/pellomar-wal-spool-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(strf("create spool file: %s", std::strerror(errno)));
    ::unlink(name.c_str());
    return std::unique_ptr<spoolFile>(new spoolFile(fd));
  }
  spoolFile(const spoolFile&) = delete;
  spoolFile& operator=(const spoolFile&) = delete;
  ~spoolFile() { ::close(fd_); }
  Status fill(platform::io::Reader& in) {
    platform::io::FdWriter out(fd_, "spool");
    if (auto copied = platform::io::copy(in, out, kCopyBuffer); !copied.ok()) return copied.error();
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Error(strf("rewind spool file: %s", std::strerror(errno)));
    return Status();
  }
  int fd() const { return fd_; }

 private:
  explicit spoolFile(int fd) : fd_(fd) {}
  int fd_;
};

// The bytes of one upload on their way to the target: staged (a spool file
// for S3, a temporary file or a sealed pair beside the final name on a
// directory) and then placed under the name. With StoredObjects (below)
// this is where the target kinds differ.
class archiveStaging {
 public:
  archiveStaging(const authifadapter::StorageTarget& t, const storage::WritePolicy& policy, const std::string& key,
                 platform::http::OutboundGuard transport)
      : t_(t), policy_(policy), key_(key), s3_(storage::isS3Kind(t.Kind)), transport_(std::move(transport)) {
    if (!s3_) file_ = std::filesystem::path(t.Path + "/" + key).lexically_normal().string();
  }

  // Whether the target names where objects go.
  static Status configured(const authifadapter::StorageTarget& t) {
    if (storage::isS3Kind(t.Kind)) {
      if (ptext::trim_space(t.S3Bucket).empty()) {
        return Error("storage target has no bucket configured", ErrTargetIncomplete);
      }
      return Status();
    }
    if (ptext::trim_space(t.Path).empty()) return Error("storage target has no path configured", ErrTargetIncomplete);
    return Status();
  }

  // Reads the whole body into the stage; with `spool` false an S3 upload
  // is not staged and place() reads the body itself.
  Status stage(const Context& ctx, platform::io::Reader& body, bool spool) {
    if (s3_) {
      if (!spool) {
        unstaged_ = &body;
        return Status();
      }
      auto made = spoolFile::make();
      if (!made.ok()) return Error::wrap(made.error().message(), made.error(), ErrStorageWrite);
      spool_ = std::move(*made);
      return wrapWrite(spool_->fill(body));
    }
    if (Status st = storage::MkdirAllGroup(std::filesystem::path(file_).parent_path().string(), t_.Path); !st.ok()) {
      return Error::wrap(strf("mkdir: %s", st.error().message()), st.error(), ErrStorageDir);
    }
    if (policy_.kmsProvider) {
      auto staged = storage::StageEncryptedFile(ctx, file_, body, policy_.kmsProvider.get(), policy_.kmsVersion,
                                                policy_.kmsKeyID, t_.Path);
      if (!staged.ok()) return wrapWrite(staged.error());
      sealed_.emplace(std::move(*staged));
      return Status();
    }
    auto tmp = storage::tempFile::beside(file_);
    if (!tmp.ok()) return Error::wrap(strf("create: %s", tmp.error().message()), tmp.error(), ErrStorageOpen);
    plain_ = std::move(*tmp);
    auto copied = platform::io::copy(body, *plain_, kCopyBuffer);
    Status st = copied.ok() ? Status() : Status(copied.error());
    // Without the target's group the file is not readable where the
    // target is read: not stored.
    if (st.ok()) st = plain_->chgrpLike(t_.Path);
    if (st.ok()) st = plain_->sync();
    return wrapWrite(st);
  }

  // Puts the staged bytes under the name. Called under the index's rule
  // for the name and without a row for it, so what stands under the name
  // is what an upload left whose recording failed: not archived, replaced.
  Status place(const Context& ctx, int64_t size, std::optional<uint64_t> declared) {
    if (s3_) {
      std::optional<platform::io::FdReader> spooled;
      if (spool_) spooled.emplace(spool_->fd(), "spool");
      platform::io::Reader& in = spooled ? static_cast<platform::io::Reader&>(*spooled) : *unstaged_;
      const storage::S3Config cfg = authifadapter::s3ConfigFromTarget(t_, transport_);
      const storage::S3WriteOptions* opts = policy_.s3WriteOpts ? &*policy_.s3WriteOpts : nullptr;
      if (policy_.kmsProvider) {
        auto written = storage::S3WriteEncrypted(ctx, cfg, key_, in, opts, policy_.kmsProvider.get(), policy_.kmsKeyID,
                                                 policy_.kmsVersion);
        return written.ok() ? Status() : wrapWrite(written.error());
      }
      const int64_t length = spooled ? size : (declared && *declared > 0 ? static_cast<int64_t>(*declared) : -1);
      auto written = storage::S3Write(ctx, cfg, key_, in, length, opts);
      return written.ok() ? Status() : wrapWrite(written.error());
    }
    Status st = link();
    if (!st.ok() && is(st.error(), storage::ErrFileExists)) {
      Status cleared = storage::safeRemove(file_ + std::string(storage::kKMSSideFileSuffix));
      if (cleared.ok()) cleared = storage::safeRemove(file_);
      st = cleared.ok() ? link() : cleared;
    }
    return wrapWrite(st);
  }

 private:
  Status link() {
    if (sealed_) return storage::PlaceEncryptedFile(*sealed_, false);
    PLM_TRY(plain_->linkTo(file_));
    // A side file left from an encrypted upload would make the plain bytes
    // read as a sealed stream.
    PLM_TRY(storage::safeRemove(file_ + std::string(storage::kKMSSideFileSuffix)));
    return platform::fs::fsync_dir(platform::fs::dir_of(file_));
  }
  static Status wrapWrite(const Status& st) {
    if (st.ok()) return st;
    return Error::wrap(strf("write: %s", st.error().message()), st.error(), ErrStorageWrite);
  }

  const authifadapter::StorageTarget& t_;
  const storage::WritePolicy& policy_;
  const std::string& key_;
  const bool s3_;
  platform::http::OutboundGuard transport_;
  std::string file_;
  std::unique_ptr<spoolFile> spool_;
  platform::io::Reader* unstaged_ = nullptr;
  std::unique_ptr<storage::tempFile> plain_;
  std::optional<storage::StagedEncryptedFile> sealed_;
};

}  // namespace

Result<authifadapter::DatabaseRow> CallerDatabase(const Context& ctx, const authifadapter::DatabaseStore& databases,
                                                  const UUID& tenant, std::string_view agent, const UUID& database) {
  auto db = databases.GetDatabaseForTenant(ctx, tenant, database);
  if (!db.ok()) {
    if (is(db.error(), authifadapter::ErrDatabaseNotFound)) return Error(ErrDatabaseNotFound);
    return Error::wrap(strf("database lookup: %s", db.error().message()), db.error(), ErrDatabaseLookup);
  }
  // A database's archive is the business of the agent it is bound to; to
  // any other the database does not exist.
  if (db->AgentID.empty() || db->AgentID != agent) return Error(ErrDatabaseNotFound);
  return db;
}

Result<authifadapter::StorageTarget> ActiveTarget(const Context& ctx, const authifadapter::StorageTargetStore& targets,
                                                  const UUID& tenant) {
  auto target = targets.GetActiveStorageTarget(ctx, tenant);
  if (!target.ok()) {
    return Error::wrap(strf("storage target: %s", target.error().message()), target.error(), ErrTargetLookup);
  }
  if (!*target) return Error(ErrNoTarget);
  PLM_TRY(archiveStaging::configured(**target));
  return **std::move(target);
}

Result<std::unique_ptr<StoredObjects>> StoredObjects::Open(const authifadapter::StorageTarget& t,
                                                           platform::http::OutboundGuard transport) {
  std::unique_ptr<StoredObjects> o(new StoredObjects());
  o->at_.base = t.Path;
  if (storage::isS3Kind(t.Kind)) {
    o->cfg_ = authifadapter::s3ConfigFromTarget(t, std::move(transport));
    PLM_ASSIGN_OR_RETURN(o->client_, storage::NewS3Client(o->cfg_));
    o->at_.s3 = &o->cfg_;
  }
  return o;
}

StoredObjects::~StoredObjects() = default;

Result<std::optional<StoredObjects::Object>> StoredObjects::Look(const Context& ctx, const std::string& name) const {
  if (client_) {
    auto info = client_->stat_object(ctx, cfg_.Bucket, name);
    if (!info.ok()) {
      if (storage::isS3NotFound(info.error())) return std::optional<Object>();
      return info.error();
    }
    return std::optional<Object>({info->size, storage::kmsMetadataEntry(info->metadata).has_value()});
  }
  const std::string path = at_.path(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Object>();
  struct stat side {};
  const bool sealed = ::lstat((path + std::string(storage::kKMSSideFileSuffix)).c_str(), &side) == 0;
  return std::optional<Object>({static_cast<int64_t>(st.st_size), sealed});
}

Result<std::optional<storage::KMSManifest>> StoredObjects::Manifest(const Context& ctx, const std::string& key) const {
  return storage::readKMSManifest(ctx, at_, key);
}

Status ArchiveIngest::Upload(const Context& ctx, const ArchiveUpload& up, ArchiveFile& file) const {
  PLM_ASSIGN_OR_RETURN(authifadapter::DatabaseRow db,
                       CallerDatabase(ctx, *ports_.databases, up.Tenant, up.AgentID, up.Database));
  if (!file.servesEngine(db.Engine)) return Error(ErrWrongEngine);
  if (up.Declared && *up.Declared > static_cast<uint64_t>(file.limit())) return Error(ErrTooLarge);
  PLM_TRY(file.refuseIfIndexed(ctx, up));
  PLM_ASSIGN_OR_RETURN(authifadapter::StorageTarget t, ActiveTarget(ctx, *ports_.targets, up.Tenant));
  auto policy = ports_.writePolicy(ctx, t, up.Tenant, db.ID);
  if (!policy.ok()) return Error::wrap(policy.error().message(), policy.error(), ErrWritePolicy);

  const bool staged = file.stagesBeforeIndex();
  archiveBody body(*up.Body, file, staged);
  archiveStaging stage(t, *policy, up.Key, ports_.transport());
  if (Status st = stage.stage(ctx, body, staged); !st.ok()) {
    return body.tooLarge() ? Error(ErrTooLarge) : st;
  }
  // The bytes are whole once they are placed: an unstaged upload is read
  // while it is written.
  StoredBytes bytes;
  if (policy->kmsProvider) {
    bytes.SealerProvider = policy->kmsProviderName;
    bytes.SealerEndpoint = policy->kmsEndpoint;
  }
  auto place = [&]() -> Status {
    Status st = stage.place(ctx, body.count(), up.Declared);
    if (!st.ok()) return body.tooLarge() ? Status(Error(ErrTooLarge)) : st;
    bytes.Size = body.count();
    return Status();
  };
  if (staged) {
    bytes.Size = body.count();
    bytes.SHA256 = body.sha256();
    PLM_TRY(file.checkBody(bytes.Size, body.head()));
  }
  return file.record(ctx, up, bytes, place);
}

}  // namespace pellomar::archiveingest
