#include "internal/storage/artifact_store.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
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

bool directoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error unreachable(const std::string& root) {
  return Error(strf("storage target %q is not reachable or not mounted", root), ErrTargetUnreachable);
}

Error notFoundAt(const std::string& location) {
  std::vector<std::string> checked{location};
  return Error("backup artifact not found in readable storage location(s): [" + location + "]", ErrArtifactNotFound)
      .with_detail(std::make_shared<ArtifactLocations>(std::move(checked)));
}

// Artifacts as files below a root directory.
class DirectoryStore final : public ArtifactStore {
 public:
  explicit DirectoryStore(TargetSpec spec) : spec_(std::move(spec)) {}

  std::string location() const override { return spec_.Path; }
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
      out.ReportsKeyVersion = true;
      return out;
    }
    PLM_ASSIGN_OR_RETURN(out.Size, WriteArtifactFile(file, spec_.Path, content));
    return out;
  }

  Result<ResolveResult> stat(const Context&, const std::string& key) const override {
    PLM_TRY(reachable());
    const std::string full = path(key);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return notFoundAt(spec_.Path);
    return ResolveResult{full, "customer_target", key, static_cast<int64_t>(st.st_size), spec_.LocationID};
  }

  Status remove(const Context&, const std::string& key) const override {
    PLM_TRY(reachable());
    const std::string full = path(key);
    PLM_TRY(safeRemove(full));
    return safeRemove(full + std::string(kKMSSideFileSuffix));
  }

  Status provenAbsent(const Context& ctx, const UUID& tenant, const std::string& key) const override {
    if (spec_.Path.empty() || !directoryExists(spec_.Path)) return unreachable(spec_.Path);
    if (!directoryExists(path(tenant.str()))) {
      return Error(strf("storage target %q holds no directory of the tenant: not mounted?", spec_.Path),
                   ErrTargetUnreachable);
    }
    auto found = stat(ctx, key);
    if (found.ok()) return Error("backup artifact still present");
    if (is(found.error(), ErrArtifactNotFound)) return Status();
    return found.error();
  }

  Status list(const Context&, const std::string& prefix,
              const std::function<void(ArtifactFile&&)>& visit) const override {
    PLM_TRY(reachable());
    std::string base = platform::fs::clean_path("/" + prefix).substr(1);
    if (!base.empty()) base += '/';
    WalkArtifacts(path(prefix), [&](ArtifactFile&& f) {
      f.RelPath = base + f.RelPath;
      visit(std::move(f));
    });
    return Status();
  }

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
  Status reachable() const override { return Status(); }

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

  Result<ResolveResult> stat(const Context& ctx, const std::string& key) const override {
    return resolveS3Artifact(ctx, spec_, key);
  }

  Status remove(const Context& ctx, const std::string& key) const override { return S3Remove(ctx, spec_.S3, key); }

  Status provenAbsent(const Context& ctx, const UUID&, const std::string& key) const override {
    auto found = stat(ctx, key);
    if (found.ok()) return Error("backup artifact still present");
    if (is(found.error(), ErrArtifactNotFound)) return Status();
    return found.error();
  }

  Status list(const Context& ctx, const std::string& prefix,
              const std::function<void(ArtifactFile&&)>& visit) const override {
    auto client = NewS3Client(spec_.S3);
    if (!client.ok()) return errorf("s3 list: %w", client.error());
    Status st = (*client)->list_all(ctx, spec_.S3.Bucket, prefix, [&](const platform::s3::ObjectInfo& o) {
      visit(ArtifactFile{o.key, o.last_modified});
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

  DirectWriteOffer directWriteOffer(bool, bool objectLock) const override {
    DirectWriteOffer offer{.Way = DirectWrite::Presigned, .Refused = std::nullopt};
    if (objectLock) offer.Refused = "object lock enabled (kind=s3)";
    return offer;
  }
  Result<PresignedPut> presignPut(const Context& ctx, const std::string& key, Duration lifetime,
                                  const S3WriteOptions* lock) const override {
    return S3PresignPutURL(ctx, spec_.S3, key, lifetime, lock);
  }

  KMSLocation kmsLocation() const override { return KMSLocation{.s3 = &spec_.S3, .base = ""}; }

 protected:
  const S3Config* s3() const override { return &spec_.S3; }

 private:
  TargetSpec spec_;
};

}  // namespace

bool isS3Kind(std::string_view kind) { return kind == kS3Kind; }
bool isDirectoryKind(std::string_view kind) { return kind == "local" || kind == "mounted"; }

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
  PLM_TRY(reachable());
  return removeKMSMultipart(ctx, kmsLocation(), key);
}

Result<std::unique_ptr<ArtifactStore>> NewArtifactStore(const TargetSpec& target) {
  if (target.Kind == kS3Kind) return std::unique_ptr<ArtifactStore>(std::make_unique<S3Store>(target));
  if (isDirectoryKind(target.Kind)) return std::unique_ptr<ArtifactStore>(std::make_unique<DirectoryStore>(target));
  return Error(strf("%s: %q", ErrUnsupportedTargetKind.text, target.Kind), ErrUnsupportedTargetKind);
}

}  // namespace pellomar::storage
