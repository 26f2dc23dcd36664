/*
 * Stores, finds, removes and proves absent backup artifacts behind one interface, either as files
 * below a root directory or as objects in an S3 bucket. NewArtifactStore turns a target's kind
 * into one of the two stores, which then work from their own copy of the settings. A staged write
 * runs in two steps: stage() takes the content into temporary files, or for a streamed bucket
 * write keeps only a pointer to the reader, and place() later puts it under its key. Serving,
 * reading and verifying begin with the store's stat(), whose result tells the shared helpers which
 * file or object to open.
 */
#include "internal/storage/artifact_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/fd.hpp"
#include "internal/platform/s3/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "internal/storage/files.hpp"
#include "internal/storage/kms_multipart.hpp"
#include "internal/storage/remove.hpp"

namespace pellomar::storage {

using platform::base::errorf;
using platform::base::strf;

namespace {

constexpr std::string_view kS3Kind = "s3";

// stat() follows links, so a root that is a link to a directory counts. A failure of any sort, a
// denied permission as much as a missing path, gives false.
bool directoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error unreachable(const std::string& root) {
  return Error(strf("storage target %q is not reachable or not mounted", root), ErrTargetUnreachable);
}

// The location goes into both the message and the ArtifactLocations detail, so a caller can read
// the place from the error without parsing its text.
Error notFoundAt(const std::string& location) {
  std::vector<std::string> checked{location};
  return Error("backup artifact not found in readable storage location(s): [" + location + "]", ErrArtifactNotFound)
      .with_detail(std::make_shared<ArtifactLocations>(std::move(checked)));
}

constexpr size_t kStageCopyBuffer = 1 << 20;

// A file of one staged write in the system's temporary directory, unlinked
// as soon as it is made (mode 0600 until then), so nothing of it outlives
// the write.
class spoolFile {
 public:
  static Result<std::unique_ptr<spoolFile>> make() {
    // mkostemp writes the chosen name over the six X characters, so the name must be a writable
    // string of its own; the unlink below then uses the changed name.
    std::string name = systemTempDir() + "/pellomar-stage-spool-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Error(strf("create spool file: %s", std::strerror(errno)));
    ::unlink(name.c_str());
    // The constructor is private, so std::make_unique cannot reach it. From here the object owns
    // the descriptor, and closing it frees the unlinked file's space.
    return std::unique_ptr<spoolFile>(new spoolFile(fd));
  }
  // A copy would close the same descriptor a second time.
  spoolFile(const spoolFile&) = delete;
  spoolFile& operator=(const spoolFile&) = delete;
  ~spoolFile() { ::close(fd_); }
  // The content's bytes, counted, the file rewound for reading.
  Result<int64_t> fill(platform::io::Reader& in) {
    platform::io::FdWriter out(fd_, "spool");
    PLM_ASSIGN_OR_RETURN(uint64_t copied, platform::io::copy(in, out, kStageCopyBuffer));
    // Writing left the file offset at the end, and the reader that place() makes starts from the
    // descriptor's current offset. Without the rewind it would find no bytes.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Error(strf("rewind spool file: %s", std::strerror(errno)));
    return static_cast<int64_t>(copied);
  }
  // Lent, not handed over: the descriptor is valid only while this object lives.
  int fd() const { return fd_; }

 private:
  explicit spoolFile(int fd) : fd_(fd) {}
  int fd_;
};

// A directory store's staged write: the plain file, or the sealed pair,
// flushed under temporary names beside the key.
class stagedFile final : public StagedArtifact {
 public:
  // Exactly one of plain_ and sealed_ is set, depending on the constructor, and link() chooses its
  // way by testing sealed_.
  stagedFile(std::string file, std::unique_ptr<tempFile> plain) : file_(std::move(file)), plain_(std::move(plain)) {}
  stagedFile(std::string file, StagedEncryptedFile sealed) : file_(std::move(file)), sealed_(std::move(sealed)) {}

  Status place(const Context&) override {
    // What stands under the key was left by a write whose artifact was
    // not kept: cleared first, never renamed over, so that a link under
    // the key stays a refusal. A sealed pair cannot link twice, since its
    // key file goes when its artifact does not link.
    PLM_TRY(safeRemove(file_ + std::string(kKMSSideFileSuffix)));
    // With the old name cleared, link() finds the key free. PLM_TRY ends the placing at the first
    // failure, so a refused removal means that nothing new is linked.
    PLM_TRY(safeRemove(file_));
    return link();
  }

 private:
  Status link() {
    if (sealed_) return PlaceEncryptedFile(*sealed_, false);
    PLM_TRY(plain_->linkTo(file_));
    // A side file left from a sealed write would make the plain bytes read
    // as a sealed stream.
    PLM_TRY(safeRemove(file_ + std::string(kKMSSideFileSuffix)));
    // Flushing the directory makes the new name itself durable. stage() has already synced the
    // content, so after a crash the name does not stand for unwritten bytes.
    return platform::fs::fsync_dir(platform::fs::dir_of(file_));
  }

  std::string file_;
  std::unique_ptr<tempFile> plain_;
  std::optional<StagedEncryptedFile> sealed_;
};

// A bucket's staged write: the content spooled, or left to be read while
// it is sent.
class stagedObject final : public StagedArtifact {
 public:
  // Exactly one source is given: `streamed` for a content still to be read, or `spool` with its
  // byte count. The settings and options are copied, but the reader and the pointers inside the
  // options are borrowed and must live until place() is done.
  stagedObject(const S3Config& cfg, std::string key, ArtifactWriteOptions options, platform::io::Reader* streamed,
               std::unique_ptr<spoolFile> spool, int64_t spooled)
      : cfg_(cfg),
        key_(std::move(key)),
        options_(std::move(options)),
        streamed_(streamed),
        spool_(std::move(spool)),
        spooled_(spooled) {}

  Status place(const Context& ctx) override {
    // Declared outside the choice below because `in` may refer to it until the upload ends.
    std::optional<platform::io::FdReader> spooled;
    if (spool_) spooled.emplace(spool_->fd(), "spool");
    platform::io::Reader& in = spooled ? static_cast<platform::io::Reader&>(*spooled) : *streamed_;
    // The encrypted write is given no length; the count of a spooled content matters only for the
    // plain write below.
    if (options_.Provider != nullptr) {
      auto written =
          S3WriteEncrypted(ctx, cfg_, key_, in, options_.Lock, options_.Provider, options_.KeyID, options_.KeyVersion);
      return written.ok() ? Status() : Status(written.error());
    }
    // A spooled content is sent with the length counted while spooling, whatever the caller gave:
    // 5000 spooled bytes with Length -1 go out as 5000. A streamed one has only the caller's
    // Length, where -1 means unknown.
    auto written = S3Write(ctx, cfg_, key_, in, spooled ? spooled_ : options_.Length, options_.Lock);
    return written.ok() ? Status() : Status(written.error());
  }

 private:
  S3Config cfg_;
  std::string key_;
  ArtifactWriteOptions options_;
  platform::io::Reader* streamed_;
  std::unique_ptr<spoolFile> spool_;
  int64_t spooled_;
};

// Artifacts as files below a root directory.
class DirectoryStore final : public ArtifactStore {
 public:
  explicit DirectoryStore(TargetSpec spec) : spec_(std::move(spec)) {}

  std::string location() const override { return spec_.Path; }
  // A path of nothing but blanks counts as not configured. Only the setting is checked here;
  // whether the directory exists is for reachable() to say.
  Status configured() const override {
    if (!platform::text::trim_space(spec_.Path).empty()) return Status();
    return Error("storage target has no path configured");
  }
  bool objectStore() const override { return false; }
  Status reachable() const override {
    if (spec_.Path.empty()) return ErrNoStorageLocation;
    if (!directoryExists(spec_.Path)) return unreachable(spec_.Path);
    return Status();
  }

  // Does not ask reachable() first, since the directories on the way to the key are created here.
  // The directory failure keeps the cause's text and only gains the ErrCreateArtifactDirectory
  // mark.
  Result<ArtifactWritten> write(const Context& ctx, const std::string& key, platform::io::Reader& content,
                                const ArtifactWriteOptions& options) const override {
    const std::string file = path(key);
    if (Status st = MkdirAllGroup(std::filesystem::path(file).parent_path().string(), spec_.Path); !st.ok()) {
      return Error::wrap(st.error().message(), st.error(), ErrCreateArtifactDirectory);
    }
    ArtifactWritten out;
    if (options.Provider != nullptr) {
      PLM_ASSIGN_OR_RETURN(kms::Metadata meta,
                           WriteEncryptedFile(ctx, file, content, options.Provider, options.KeyVersion, options.KeyID));
      ChmodGroupFile(file, spec_.Path);
      ChmodGroupFile(file + std::string(kKMSSideFileSuffix), spec_.Path);
      out.Meta = std::move(meta);
      // Set only on this path: a plain write has no data key, and the bucket store leaves the flag
      // false even for an encrypted write. Size stays unset here.
      out.ReportsKeyVersion = true;
      return out;
    }
    PLM_ASSIGN_OR_RETURN(out.Size, WriteArtifactFile(file, spec_.Path, content));
    return out;
  }

  // The Staging argument is ignored: the content is read to its end here in either mode, so a
  // failing reader shows up in stage() and not in place().
  Result<std::unique_ptr<StagedArtifact>> stage(const Context& ctx, const std::string& key,
                                                platform::io::Reader& content, const ArtifactWriteOptions& options,
                                                Staging) const override {
    std::string file = path(key);
    if (Status st = MkdirAllGroup(std::filesystem::path(file).parent_path().string(), spec_.Path); !st.ok()) {
      return Error::wrap(st.error().message(), st.error(), ErrCreateArtifactDirectory);
    }
    if (options.Provider != nullptr) {
      PLM_ASSIGN_OR_RETURN(
          StagedEncryptedFile sealed,
          StageEncryptedFile(ctx, file, content, options.Provider, options.KeyVersion, options.KeyID, spec_.Path));
      return std::unique_ptr<StagedArtifact>(std::make_unique<stagedFile>(std::move(file), std::move(sealed)));
    }
    // The temporary file lies in the key's own directory, hence on the same file system, which a
    // hard link to the final name requires.
    auto tmp = tempFile::beside(file);
    // Wrapped by hand rather than with PLM_TRY, so that callers can tell a staging file that would
    // not open from a content that failed to arrive.
    if (!tmp.ok()) return Error::wrap(tmp.error().message(), tmp.error(), ErrOpenArtifactStage);
    std::unique_ptr<tempFile> plain = std::move(*tmp);
    PLM_TRY(platform::io::copy(content, *plain, kStageCopyBuffer));
    // Without the root's group the file is not readable where the target
    // is read: not stored.
    PLM_TRY(plain->chgrpLike(spec_.Path));
    // Must come before the file is linked under its key: place() flushes only the directory, not
    // the content.
    PLM_TRY(plain->sync());
    return std::unique_ptr<StagedArtifact>(std::make_unique<stagedFile>(std::move(file), std::move(plain)));
  }

  // lstat does not follow links, so a link under the key is answered as nothing, while stat()
  // below would follow it. Any lstat failure also gives none, not an error. Sealed rests only on a
  // side file's name being there; its content is not read.
  Result<std::optional<StoredArtifact>> look(const Context&, const std::string& key) const override {
    const std::string full = path(key);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<StoredArtifact>();
    struct stat side {};
    const bool sealed = ::lstat((full + std::string(kKMSSideFileSuffix)).c_str(), &side) == 0;
    return std::optional<StoredArtifact>(StoredArtifact{static_cast<int64_t>(st.st_size), sealed});
  }

  Result<ResolveResult> stat(const Context&, const std::string& key) const override {
    // Without this check a root that is not mounted would look just like a missing artifact, since
    // the lookup below fails in both cases.
    PLM_TRY(reachable());
    const std::string full = path(key);
    struct stat st {};
    // Only directories are turned away, and links are followed, so the size reported is that of
    // the file a link leads to.
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return notFoundAt(spec_.Path);
    return ResolveResult{full, "customer_target", key, static_cast<int64_t>(st.st_size), spec_.LocationID};
  }

  Status remove(const Context&, const std::string& key) const override {
    PLM_TRY(reachable());
    const std::string full = path(key);
    // The artifact goes before its side file. If its removal fails, the key metadata is still
    // there and a sealed artifact stays readable; if only the second removal fails, a repeated
    // call can finish the job.
    PLM_TRY(safeRemove(full));
    return safeRemove(full + std::string(kKMSSideFileSuffix));
  }

  // Success means absent, so the outcome of stat() is turned round. An empty root is reported as
  // ErrTargetUnreachable here, unlike in reachable(), which gives ErrNoStorageLocation.
  Status provenAbsent(const Context& ctx, const UUID& tenant, const std::string& key) const override {
    if (spec_.Path.empty() || !directoryExists(spec_.Path)) return unreachable(spec_.Path);
    // An empty mount point is a directory too and would pass the check above. The tenant's own
    // directory is the sign that the real storage is in view.
    if (!directoryExists(path(tenant.str()))) {
      return Error(strf("storage target %q holds no directory of the tenant: not mounted?", spec_.Path),
                   ErrTargetUnreachable);
    }
    auto found = stat(ctx, key);
    if (found.ok()) return Error("backup artifact still present");
    // Only this error proves absence. Others, such as a root that vanished since the checks above,
    // are passed on so that nobody takes them for proof.
    if (is(found.error(), ErrArtifactNotFound)) return Status();
    return found.error();
  }

  Status list(const Context&, const std::string& prefix,
              const std::function<void(ArtifactFile&&)>& visit) const override {
    PLM_TRY(reachable());
    // Turns the prefix into the start of a key. "t1/" is cleaned to "/t1", loses its first
    // character and gets its slash back as "t1/"; an empty prefix becomes "/", then "", and adds
    // nothing. A walked "a.backup" is thus reported as "t1/a.backup", which can be passed back as
    // a key.
    std::string base = platform::fs::clean_path("/" + prefix).substr(1);
    if (!base.empty()) base += '/';
    WalkArtifacts(path(prefix), [&](ArtifactFile&& f) {
      f.RelPath = base + f.RelPath;
      visit(std::move(f));
    });
    return Status();
  }

  // The options are not used: object lock is a matter for buckets.
  Result<std::string> beginParts(const Context&, const std::string& key, const S3WriteOptions*) const override {
    return FilesystemMultipartInit(spec_.Path, key);
  }
  Result<std::string> writePart(const Context&, const std::string& key, std::string_view uploadID, int partNumber,
                                platform::io::Reader& content, int64_t) const override {
    return FilesystemMultipartWritePart(spec_.Path, key, uploadID, partNumber, content);
  }
  Result<int64_t> completeParts(const Context&, const std::string& key, std::string_view uploadID,
                                const std::vector<Part>& parts) const override {
    return FilesystemMultipartComplete(spec_.Path, key, uploadID, parts);
  }
  Status abortParts(const Context&, const std::string& key, std::string_view uploadID) const override {
    return FilesystemMultipartAbort(spec_.Path, key, uploadID);
  }

  // Way stays Directory even when the offer is refused, so a caller has to look at Refused before
  // acting on Way. Object lock plays no part here.
  DirectWriteOffer directWriteOffer(bool remoteAgent, bool) const override {
    DirectWriteOffer offer{.Way = DirectWrite::Directory, .Refused = std::nullopt};
    if (remoteAgent)
      offer.Refused = strf("remote agent on local/mounted target (kind=%s path=%s)", spec_.Kind, spec_.Path);
    return offer;
  }
  Result<PresignedPut> presignPut(const Context&, const std::string&, Duration, const S3WriteOptions*) const override {
    return Error(ErrNoPresignedWrite);
  }

  KMSLocation kmsLocation() const override { return KMSLocation{.s3 = nullptr, .base = spec_.Path}; }

 protected:
  const S3Config* s3() const override { return nullptr; }

 private:
  // The key below the root, cleaned as a rooted path first: neither an
  // absolute key nor ".." in one leads outside the root.
  std::string path(const std::string& key) const {
    // The inner cleaning gives a path that begins with a slash, which also serves as the separator
    // after the root. With root "/srv/b", the key "../../x" becomes "/x" and then "/srv/b/x". The
    // outer cleaning folds the double slash left by a root that ends in one.
    return platform::fs::clean_path(spec_.Path + platform::fs::clean_path("/" + key));
  }

  TargetSpec spec_;
};

// Artifacts as objects of one S3 bucket.
class S3Store final : public ArtifactStore {
 public:
  explicit S3Store(TargetSpec spec) : spec_(std::move(spec)) {}

  std::string location() const override { return "s3:" + spec_.S3.Bucket; }
  Status configured() const override {
    if (!platform::text::trim_space(spec_.S3.Bucket).empty()) return Status();
    return Error("storage target has no bucket configured");
  }
  bool objectStore() const override { return true; }
  // Makes no call to the service, so removeParts() goes straight on to its work for a bucket, and
  // an outage appears as that call's own failure.
  Status reachable() const override { return Status(); }

  // Size is filled in on both paths here, unlike in the directory store, whose encrypted write
  // leaves it unset.
  Result<ArtifactWritten> write(const Context& ctx, const std::string& key, platform::io::Reader& content,
                                const ArtifactWriteOptions& options) const override {
    ArtifactWritten out;
    if (options.Provider != nullptr) {
      PLM_ASSIGN_OR_RETURN(EncryptedWrite written,
                           S3WriteEncrypted(ctx, spec_.S3, key, content, options.Lock, options.Provider, options.KeyID,
                                            options.KeyVersion));
      out.Size = written.Size;
      out.Meta = std::move(written.Meta);
      return out;
    }
    PLM_ASSIGN_OR_RETURN(out.Size, S3Write(ctx, spec_.S3, key, content, options.Length, options.Lock));
    return out;
  }

  Result<std::unique_ptr<StagedArtifact>> stage(const Context&, const std::string& key, platform::io::Reader& content,
                                                const ArtifactWriteOptions& options, Staging how) const override {
    // Nothing has been read or sent yet: only the reader's address is kept. The caller must keep
    // `content` alive and untouched until place() returns, and a failure of the content appears
    // there.
    if (how == Staging::Streamed) {
      return std::unique_ptr<StagedArtifact>(
          std::make_unique<stagedObject>(spec_.S3, key, options, &content, nullptr, 0));
    }
    PLM_ASSIGN_OR_RETURN(std::unique_ptr<spoolFile> spool, spoolFile::make());
    // The whole content is on local disk before stage() returns, so a broken stream is noticed
    // before anything is sent to the bucket.
    PLM_ASSIGN_OR_RETURN(int64_t spooled, spool->fill(content));
    return std::unique_ptr<StagedArtifact>(
        std::make_unique<stagedObject>(spec_.S3, key, options, nullptr, std::move(spool), spooled));
  }

  Result<std::optional<StoredArtifact>> look(const Context& ctx, const std::string& key) const override {
    PLM_ASSIGN_OR_RETURN(std::unique_ptr<platform::s3::Client> client, NewS3Client(spec_.S3));
    auto info = client->stat_object(ctx, spec_.S3.Bucket, key);
    if (!info.ok()) {
      // Only the service's own "not there" becomes an empty answer. Any other failure stays an
      // error, so an outage is not mistaken for a free key.
      if (isS3NotFound(info.error())) return std::optional<StoredArtifact>();
      return info.error();
    }
    // The key metadata travels with the object, so the one status request answers for both size
    // and sealing, with no side object to look for.
    return std::optional<StoredArtifact>(StoredArtifact{info->size, kmsMetadataEntry(info->metadata).has_value()});
  }

  Result<ResolveResult> stat(const Context& ctx, const std::string& key) const override {
    return resolveS3Artifact(ctx, spec_, key);
  }

  Status remove(const Context& ctx, const std::string& key) const override { return S3Remove(ctx, spec_.S3, key); }

  // The tenant is not needed: a bucket's "not found" is a definite answer, while a directory may
  // merely be unmounted.
  Status provenAbsent(const Context& ctx, const UUID&, const std::string& key) const override {
    auto found = stat(ctx, key);
    if (found.ok()) return Error("backup artifact still present");
    if (is(found.error(), ErrArtifactNotFound)) return Status();
    return found.error();
  }

  Status list(const Context& ctx, const std::string& prefix,
              const std::function<void(ArtifactFile&&)>& visit) const override {
    // The prefix is passed on unchanged, and S3 matches it as plain text: "t1" would also match
    // "t10/x", so the closing slash is what keeps a listing to one tenant. The keys come back
    // whole and need no base put before them.
    auto client = NewS3Client(spec_.S3);
    if (!client.ok()) return errorf("s3 list: %w", client.error());
    Status st = (*client)->list_all(ctx, spec_.S3.Bucket, prefix, [&](const platform::s3::ObjectInfo& o) {
      visit(ArtifactFile{o.key, o.last_modified});
      // An OK status lets the listing go on; `visit` returns nothing and so cannot stop it early.
      return Status();
    });
    if (!st.ok()) return errorf("s3 list: %w", st.error());
    return Status();
  }

  Result<std::string> beginParts(const Context& ctx, const std::string& key,
                                 const S3WriteOptions* options) const override {
    return S3MultipartInit(ctx, spec_.S3, key, options);
  }
  Result<std::string> writePart(const Context& ctx, const std::string& key, std::string_view uploadID, int partNumber,
                                platform::io::Reader& content, int64_t size) const override {
    return S3MultipartWritePart(ctx, spec_.S3, key, uploadID, partNumber, content, size);
  }
  Result<int64_t> completeParts(const Context& ctx, const std::string& key, std::string_view uploadID,
                                const std::vector<Part>& parts) const override {
    return S3MultipartComplete(ctx, spec_.S3, key, uploadID, parts);
  }
  Status abortParts(const Context& ctx, const std::string& key, std::string_view uploadID) const override {
    return S3MultipartAbort(ctx, spec_.S3, key, uploadID);
  }

  // Where the agent runs makes no difference, because it writes to a signed address and not to a
  // path on the console's host. As with a directory, Way is set even when Refused is.
  DirectWriteOffer directWriteOffer(bool, bool objectLock) const override {
    DirectWriteOffer offer{.Way = DirectWrite::Presigned, .Refused = std::nullopt};
    if (objectLock) offer.Refused = "object lock enabled (kind=s3)";
    return offer;
  }
  Result<PresignedPut> presignPut(const Context& ctx, const std::string& key, Duration lifetime,
                                  const S3WriteOptions* lock) const override {
    return S3PresignPutURL(ctx, spec_.S3, key, lifetime, lock);
  }

  // Points into this store's own settings, so the result must not outlive the store.
  KMSLocation kmsLocation() const override { return KMSLocation{.s3 = &spec_.S3, .base = ""}; }

 protected:
  const S3Config* s3() const override { return &spec_.S3; }

 private:
  TargetSpec spec_;
};

}  // namespace

// The match is exact and case-sensitive: "S3" is neither a bucket nor a directory kind, and
// NewArtifactStore refuses it.
bool isS3Kind(std::string_view kind) { return kind == kS3Kind; }
bool isDirectoryKind(std::string_view kind) { return kind == "local" || kind == "mounted"; }

// stat() is the store's own and finds the file or object; s3() adds the bucket settings, or null
// for a directory. A failed lookup returns its error unchanged, before anything is opened. read()
// and verify() work the same way.
Result<ServedArtifact> ArtifactStore::openForServe(const Context& ctx, const std::string& key,
                                                   const ReadKeyProvider& keys, const std::string& tempDir) const {
  PLM_ASSIGN_OR_RETURN(ResolveResult found, stat(ctx, key));
  return openBackupArtifactForServe(ctx, found, s3(), keys, tempDir);
}

Status ArtifactStore::read(const Context& ctx, const std::string& key, const ReadKeyProvider& keys,
                           platform::io::Writer& out) const {
  PLM_ASSIGN_OR_RETURN(ResolveResult found, stat(ctx, key));
  return ReadArtifact(ctx, found, keys, out, s3());
}

Status ArtifactStore::verify(const Context& ctx, const std::string& key, const ReadKeyProvider& keys,
                             int64_t reportedSize, std::string_view reportedSHA256) const {
  PLM_ASSIGN_OR_RETURN(ResolveResult found, stat(ctx, key));
  return VerifyArtifactDecrypted(ctx, found, keys, reportedSize, reportedSHA256, s3());
}

Status ArtifactStore::removeParts(const Context& ctx, const std::string& key) const {
  // Stops before the removal when a directory root is missing, so that an unmounted share is not
  // taken for one whose parts are already gone.
  PLM_TRY(reachable());
  return removeKMSMultipart(ctx, kmsLocation(), key);
}

// The target is copied into the store, so the caller's TargetSpec may go away afterwards. Only the
// kind is checked: a target with an empty path or bucket still yields a store, and configured() is
// what reports it.
Result<std::unique_ptr<ArtifactStore>> NewArtifactStore(const TargetSpec& target) {
  if (target.Kind == kS3Kind) return std::unique_ptr<ArtifactStore>(std::make_unique<S3Store>(target));
  if (isDirectoryKind(target.Kind)) return std::unique_ptr<ArtifactStore>(std::make_unique<DirectoryStore>(target));
  return Error(strf("%s: %q", ErrUnsupportedTargetKind.text, target.Kind), ErrUnsupportedTargetKind);
}

}  // namespace pellomar::storage
