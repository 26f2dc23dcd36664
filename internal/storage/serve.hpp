// Opening a stored artifact to hand it out as the agent uploaded it: a file
// on a directory target is served straight from its descriptor (ranges and
// large files cost no copy); an S3 object, or a file the console encrypted
// at rest, is first copied whole (its at-rest layer removed) into a
// temporary file of the request's own, created exclusively with mode 0600
// in the system's temporary directory and named kS3DownloadPrefix or
// kKMSDownloadPrefix, a random part and kDownloadSuffix.
//
// A ServedArtifact owns what it opened: its destruction closes the
// descriptor and removes the temporary file, so every way out of a request
// (served, failed, interrupted) cleans up. Parallel downloads of one
// artifact each make their own copy; nothing is shared or locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/time.hpp"
#include "internal/storage/artifact.hpp"
#include "internal/storage/encrypted.hpp"
#include "internal/storage/kms_multipart.hpp"

namespace pellomar::storage {

// The copy of an artifact could not be made: decryption, or the plain copy
// of an S3 object, failed.
inline constexpr Sentinel errArtifactDecryptFailed{"artifact decrypt failed", Code::Internal};

inline constexpr std::string_view kS3DownloadPrefix = "pellomar-s3-download-";
inline constexpr std::string_view kKMSDownloadPrefix = "pellomar-kms-download-";
inline constexpr std::string_view kPITRKMSDownloadPrefix = "pellomar-pitr-kms-";
inline constexpr std::string_view kDownloadSuffix = ".backup";

class ServedArtifact {
 public:
  ServedArtifact() = default;
  ServedArtifact(int fd, uint64_t size, TimePoint modified, std::string tempPath)
      : fd_(fd), size_(size), modified_(modified), tempPath_(std::move(tempPath)) {}
  ServedArtifact(ServedArtifact&& o) noexcept;
  ServedArtifact& operator=(ServedArtifact&& o) noexcept;
  ServedArtifact(const ServedArtifact&) = delete;
  ServedArtifact& operator=(const ServedArtifact&) = delete;
  ~ServedArtifact();

  // Sets what the opener learnt of the open file.
  void describe(uint64_t size, TimePoint modified) {
    size_ = size;
    modified_ = modified;
  }

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  // The file's modification time, or the time the copy was made.
  TimePoint modified() const { return modified_; }
  // The temporary copy; empty when the artifact is served from its file.
  const std::string& tempPath() const { return tempPath_; }

 private:
  void release();
  int fd_ = -1;
  uint64_t size_ = 0;
  TimePoint modified_{};
  std::string tempPath_;
};

// Opens `artifact` for serving. An "s3" source needs `s3` ("s3-artefakt
// ohne s3-konfiguration" without) and is copied through S3ReadDecrypted;
// another source with `keys` is copied through ReadEncryptedFile; without
// `keys` the file itself is opened (a failure as open(2) reports it; a
// directory or a failed status query is platform::fs::ErrNotExist). A
// failed copy wraps errArtifactDecryptFailed ("%w: %v"). `tempDir` is
// where copies go.
Result<ServedArtifact> openBackupArtifactForServe(const Context& ctx, const ResolveResult& artifact, const S3Config* s3,
                                                  const ReadKeyProvider& keys, const std::string& tempDir);

// Opens an artifact stored in encrypted parts for serving: the plaintext of
// the parts `manifest` lists, joined in its order, in a temporary file
// (kPITRKMSDownloadPrefix) made like the copies above. A part that is
// missing or does not decrypt fails the whole with errArtifactDecryptFailed
// ("%w: part %d: %v"); a part stored without key metadata goes in as it is.
Result<ServedArtifact> openKMSMultipartForServe(const Context& ctx, const KMSLocation& at, std::string_view key,
                                                const KMSManifest& manifest, const ReadKeyProvider& keys,
                                                const std::string& tempDir);

// Files of a directory target served as one plaintext without a temporary
// copy: each file in order is either stored as sent or, with its ".kms.json"
// side file, a sealed stream (kms::SealedView) decrypted chunk by chunk as
// it goes out, so the first byte leaves at once and a range costs only the
// chunks it touches. A chunk that fails authentication stops the copy with
// errArtifactDecryptFailed after the bytes before it; the caller must then
// cut its answer rather than end it as if whole. Files are opened as the
// copy reaches them and one is held open at a time, so an artifact of
// thousands of parts costs one descriptor and each part's key is unwrapped
// only when its bytes are wanted. One reader at a time.
class StreamedArtifact {
 public:
  StreamedArtifact();
  StreamedArtifact(StreamedArtifact&&) noexcept;
  StreamedArtifact& operator=(StreamedArtifact&&) noexcept;
  ~StreamedArtifact();

  uint64_t size() const { return size_; }
  // The newest modification time of the files.
  TimePoint modified() const { return modified_; }
  // Hands the plaintext bytes [first, first + length) to `out`; the range
  // must lie within size(). "read %s: ..." when a file fails, shrank or
  // changed since it was opened; an error of `out` comes back as it is.
  Status copyRange(const Context& ctx, uint64_t first, uint64_t length,
                   const std::function<Status(std::string_view)>& out);

 private:
  friend Result<StreamedArtifact> openFilesForStreaming(const Context&, const std::vector<std::string>&,
                                                        const ReadKeyProvider&);
  struct Piece {
    std::string path;
    uint64_t stored = 0;                // bytes of the file
    uint64_t size = 0;                  // plaintext bytes
    std::optional<kms::Metadata> meta;  // set: a sealed stream
  };
  struct OpenPiece;
  // Opens piece `i` unless it is the one held open, closing that one.
  Status hold(const Context& ctx, size_t i);
  std::vector<Piece> pieces_;
  std::unique_ptr<OpenPiece> open_;
  ReadKeyProvider keys_;
  uint64_t size_ = 0;
  TimePoint modified_{};
};

// Opens `paths` (at least one) for streaming: every file is checked now
// (a file that cannot be opened fails as open(2) reports it, a directory as
// platform::fs::ErrNotExist; a side file that cannot be read or parsed, a
// sealed file without `keys`, or a stream whose size does not fit its
// layout wraps errArtifactDecryptFailed), and the first sealed file's key
// and first chunk too, so a wrong key fails before any answer is sent.
Result<StreamedArtifact> openFilesForStreaming(const Context& ctx, const std::vector<std::string>& paths,
                                               const ReadKeyProvider& keys);

// The system's temporary directory (TMPDIR, else "/tmp"), read once.
const std::string& systemTempDir();

// Removes the download copies a previous console process left in `dir`
// (files named by the three prefixes and the suffix); the count removed.
// Anything else is left alone.
int sweepDownloadTempFiles(const std::string& dir);

}  // namespace pellomar::storage
