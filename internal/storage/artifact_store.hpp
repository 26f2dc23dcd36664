// One place that holds backup artifacts, seen through what the console does
// with them: write one (encrypted at rest when a key provider is given),
// at once or staged and then placed, look one up, open it to serve it
// (ranges included: the served descriptor is a plain file), read or check
// it against what an agent reported, remove it, prove it absent, list what
// lies below a prefix, assemble one from numbered parts, and tell an agent
// how it may write one itself.
//
// There is one implementation per kind of place: a directory (a local
// root or a mounted share) and an S3 bucket. NewArtifactStore picks it once
// from the target's kind; callers hold the interface and never ask which
// kind it is (where a rule differs, they ask objectStore()). The kind names themselves ("local", "mounted", "s3") are
// read here too (isS3Kind, isDirectoryKind in artifact.hpp), for the pages
// and checks that describe a target rather than store in it.
//
// A directory store whose root is missing (an empty mount point, a share
// not mounted) cannot tell a missing artifact from one out of sight: its
// lookups, removals and proofs of absence fail with ErrTargetUnreachable
// rather than answer "not there". A write creates the directories it
// needs, as the console always has for a local root.
//
// Every write is whole or nothing: a cut content stream leaves no object
// and no file under the key (a directory write goes through a temporary
// name, an S3 write through an upload that is aborted).
//
// A store keeps only its settings; every call builds what it needs, so one
// store may be used from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kms/envelope.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/multipart.hpp"
#include "internal/storage/s3ops.hpp"
#include "internal/storage/serve.hpp"
#include "internal/storage/verify.hpp"

namespace pellomar::storage {

// The target's kind names no place this console can store artifacts in.
inline constexpr Sentinel ErrUnsupportedTargetKind{"storage target kind does not support artifacts",
                                                   platform::base::Code::InvalidArgument};

// The store takes no writes through signed addresses.
inline constexpr Sentinel ErrNoPresignedWrite{"storage target takes no presigned writes",
                                              platform::base::Code::FailedPrecondition};

// A directory store could not create the directories of a key.
inline constexpr Sentinel ErrCreateArtifactDirectory{"create storage directory"};

// How one artifact is to be written.
struct ArtifactWriteOptions {
  // Object lock of the write; honoured by stores that offer it (S3), and
  // only when in effect.
  const S3WriteOptions* Lock = nullptr;
  // Set: the artifact is encrypted at rest under a fresh data key wrapped
  // by this provider.
  kms::KeyProvider* Provider = nullptr;
  std::string KeyID;
  int64_t KeyVersion = 0;
  // The plain content's length when the caller knows it (-1: unknown); a
  // bucket sends it with an unencrypted write, a directory needs none.
  int64_t Length = -1;
};

// What a write stored, as the upload's answer reports it.
struct ArtifactWritten {
  // The bytes stored; not counted by a directory's encrypted write.
  std::optional<int64_t> Size;
  // The key metadata of an artifact encrypted at rest.
  std::optional<kms::Metadata> Meta;
  // Whether the answer names the data key's version: a directory keeps it
  // in a side file an agent may be asked about, a bucket in the object.
  bool ReportsKeyVersion = false;
};

// A staged write could not open the file it stages into.
inline constexpr Sentinel ErrOpenArtifactStage{"open staging file"};

// What stands under a key, as a store holds it.
struct StoredArtifact {
  int64_t Size = 0;     // the bytes stored
  bool Sealed = false;  // with the console's key metadata
};

// How stage() takes in the content before place().
enum class Staging {
  // Every byte is read by stage() (a bucket spools them to a temporary
  // file of its own, gone from the file system as soon as it is made).
  Whole,
  // A bucket reads the content only in place(), while it sends it; a
  // directory still stages it whole beside the key.
  Streamed,
};

// One artifact's bytes taken in ahead of the decision to keep them
// (ArtifactStore::stage). place() puts them under their key, at most
// once, replacing what an earlier write left there (a link under the key
// is refused and left in place, as remove() does); dropped unplaced they
// leave nothing behind. Used by one thread.
class StagedArtifact {
 public:
  virtual ~StagedArtifact() = default;
  virtual Status place(const Context& ctx) = 0;
};

// How an agent may write an artifact into a store itself instead of
// uploading it through the console.
enum class DirectWrite {
  // Into the directory, which the agent sees where the console does.
  Directory,
  // With a PUT of each artifact to an address the console signs.
  Presigned,
};
struct DirectWriteOffer {
  DirectWrite Way = DirectWrite::Directory;
  // Set: this agent uploads through the console after all; the words say
  // why, for the log.
  std::optional<std::string> Refused;
};

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;

  // The place as messages name it: the root, or "s3:<bucket>".
  virtual std::string location() const = 0;
  // Whether the store's settings name a place at all: "storage target has
  // no bucket configured" / "storage target has no path configured".
  virtual Status configured() const = 0;
  // Whether artifacts are objects of a service: a failed lookup there is a
  // failed call to it (which a removal would meet as well), not a failure
  // to read a directory.
  virtual bool objectStore() const = 0;
  // Whether the place can be looked at now: ErrNoStorageLocation for a
  // directory store without a root, ErrTargetUnreachable for a root that
  // is missing. A bucket is only known unreachable by a call that fails.
  virtual Status reachable() const = 0;

  // Stores `content` under `key`, replacing what was there. Errors: as
  // WriteArtifactFile, WriteEncryptedFile, S3Write, S3WriteEncrypted give
  // them; a directory store creates the key's directories first (a failure
  // is marked ErrCreateArtifactDirectory, its text the cause's).
  virtual Result<ArtifactWritten> write(const Context& ctx, const std::string& key, platform::io::Reader& content,
                                        const ArtifactWriteOptions& options) const = 0;

  // write() in two steps, for a writer that decides between them whether
  // the artifact is kept. Errors of stage(): a directory store's failure
  // to create the key's directories is marked ErrCreateArtifactDirectory,
  // to open its plain staging file ErrOpenArtifactStage (both with the
  // cause's text); the content's own failure and every other one as the
  // write gives it. The pointers of `options` must outlive the staged
  // artifact; a bucket sends options.Length with a streamed plain write.
  virtual Result<std::unique_ptr<StagedArtifact>> stage(const Context& ctx, const std::string& key,
                                                        platform::io::Reader& content,
                                                        const ArtifactWriteOptions& options, Staging how) const = 0;

  // What stands under `key` now; none when nothing (or no regular file)
  // does. Unlike stat(), a directory root out of sight holds nothing here;
  // a failed call to a bucket is an error.
  virtual Result<std::optional<StoredArtifact>> look(const Context& ctx, const std::string& key) const = 0;

  // The artifact's status. ErrArtifactNotFound (its detail names
  // location()) when the place was read and holds nothing under the key (a
  // directory under its name counts as nothing); ErrTargetUnreachable for
  // a directory root that is missing; ErrNoStorageLocation for a
  // directory store without a root; "s3 stat object: %w" for a failed
  // call.
  virtual Result<ResolveResult> stat(const Context& ctx, const std::string& key) const = 0;

  // Opens the artifact for serving (openBackupArtifactForServe): the plain
  // file itself, or a temporary plaintext copy in `tempDir`.
  Result<ServedArtifact> openForServe(const Context& ctx, const std::string& key, const ReadKeyProvider& keys,
                                      const std::string& tempDir) const;
  // The artifact's plaintext into `out` (ReadArtifact).
  Status read(const Context& ctx, const std::string& key, const ReadKeyProvider& keys, platform::io::Writer& out) const;
  // The completion check: the artifact's plaintext size and SHA-256
  // against what the agent reported (VerifyArtifactDecrypted).
  Status verify(const Context& ctx, const std::string& key, const ReadKeyProvider& keys, int64_t reportedSize,
                std::string_view reportedSHA256) const;

  // Removes the artifact and its key side file. Success when nothing is
  // there, also when it was gone before; the first failure otherwise (an
  // object lock refusal wraps ErrObjectLocked; a link is refused and left
  // in place). ErrTargetUnreachable for a directory root that is missing.
  virtual Status remove(const Context& ctx, const std::string& key) const = 0;
  // Removes an artifact stored in encrypted parts (removeKMSMultipart);
  // nothing at a place that is not reachable().
  Status removeParts(const Context& ctx, const std::string& key) const;
  // Whether the artifact of `tenant` under `key` is proven absent
  // (ArtifactAbsentAt): a directory root must hold the tenant's directory.
  virtual Status provenAbsent(const Context& ctx, const UUID& tenant, const std::string& key) const = 0;

  // The keys below `prefix` (a directory, "<tenant>/" for example) as
  // ArtifactFiles whose RelPath is the key, handed to `visit` one at a
  // time: a directory store's regular files in lexical order (links
  // neither followed nor listed, nothing for a missing prefix), a
  // bucket's objects in the service's order ("s3 list: %w").
  virtual Status list(const Context& ctx, const std::string& prefix,
                      const std::function<void(ArtifactFile&&)>& visit) const = 0;

  // Uploads in numbered parts (multipart.hpp). `options` may be null.
  virtual Result<std::string> beginParts(const Context& ctx, const std::string& key,
                                         const S3WriteOptions* options) const = 0;
  virtual Result<std::string> writePart(const Context& ctx, const std::string& key, std::string_view uploadID,
                                        int partNumber, platform::io::Reader& content, int64_t size) const = 0;
  virtual Result<int64_t> completeParts(const Context& ctx, const std::string& key, std::string_view uploadID,
                                        const std::vector<Part>& parts) const = 0;
  virtual Status abortParts(const Context& ctx, const std::string& key, std::string_view uploadID) const = 0;

  // How an agent writes here itself: `remoteAgent` runs on another host
  // than the console, `objectLock` says the target locks what it stores.
  // A directory is refused to a remote agent (its path is the console
  // host's); a bucket with object lock is refused to every agent, since
  // S3 demands a Content-MD5 of a locked write, which a presigned PUT of
  // a streamed artifact cannot carry.
  virtual DirectWriteOffer directWriteOffer(bool remoteAgent, bool objectLock) const = 0;
  // A PUT of `key` signed for `lifetime` (object lock headers signed in
  // when `lock` is given), for a store whose Way is Presigned;
  // ErrNoPresignedWrite for any other.
  virtual Result<PresignedPut> presignPut(const Context& ctx, const std::string& key, Duration lifetime,
                                          const S3WriteOptions* lock) const = 0;

  // Where a multipart artifact of this store lies; valid while the store
  // lives.
  virtual KMSLocation kmsLocation() const = 0;

 protected:
  // The S3 settings openers and readers need; null for a directory.
  virtual const S3Config* s3() const = 0;
};

// The store of `target`'s kind; ErrUnsupportedTargetKind ("%w: %q") for any
// other kind.
Result<std::unique_ptr<ArtifactStore>> NewArtifactStore(const TargetSpec& target);

}  // namespace pellomar::storage
