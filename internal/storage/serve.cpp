/*
 * Opens stored backup artifacts for download in one of two forms. A ServedArtifact is a single
 * descriptor, either on the stored file itself or on a decrypted temporary copy that is unlinked
 * when the object ends. A StreamedArtifact joins several files into one range-readable plaintext
 * without a copy: openFilesForStreaming records sizes and key metadata first, and copyRange later
 * opens one piece at a time through hold, which checks the file against those records. Temporary
 * copies that outlive their process are found again by name and removed by sweepDownloadTempFiles.
 */
#include "internal/storage/serve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/fd.hpp"

namespace pellomar::storage {

namespace {

using platform::base::errorf;
using platform::base::strf;

// Seconds and nanoseconds are joined before the cast, so whatever is finer than Duration is cut
// off once, at the end.
TimePoint mtimeOf(const struct stat& st) {
  return TimePoint{std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// Fills a fresh temporary file through `fill`; the file is removed again
// on every failure.
Result<ServedArtifact> copyToTemp(std::string_view prefix, const std::string& tempDir,
                                  const std::function<Status(platform::io::Writer&)>& fill, const Clock& clock) {
  // mkostemps wants six X directly before the suffix and writes the chosen characters into `name`.
  // The prefix and suffix are also what the sweep recognises, so the two must change together.
  std::string name = tempDir + "/" + std::string(prefix) + "XXXXXX" + std::string(kDownloadSuffix);
  // The file is created exclusively and readable by its owner only, which matters as it will hold
  // plaintext. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::mkostemps(name.data(), static_cast<int>(kDownloadSuffix.size()), O_CLOEXEC);
  if (fd < 0) return Error(strf("create temporary file in %s: %s", tempDir, std::strerror(errno)));
  ServedArtifact copy(fd, 0, clock.now(), name);  // owns fd and name from here on
  platform::io::FdWriter out(fd, name);
  // Any failure of `fill` ends up here, a failed fetch or write as much as a failed decryption,
  // and callers see errArtifactDecryptFailed with the cause as text.
  if (Status st = fill(out); !st.ok()) return errorf("%w: %v", Error(errArtifactDecryptFailed), st.error());
  // Writing left the offset at the end, so without the rewind a reader would get nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error(strf("seek %s: %s", name, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(strf("stat %s: %s", name, std::strerror(errno)));
  // The size is known only after the fill. The time stays the one taken from the clock when the
  // copy was created.
  copy.describe(static_cast<uint64_t>(st.st_size), copy.modified());
  return copy;
}

}  // namespace

// The source must give up both the descriptor and the path. Otherwise its destructor would close
// the descriptor and unlink the copy that the new object still uses. The path is cleared
// explicitly because a moved-from string has no promised content.
ServedArtifact::ServedArtifact(ServedArtifact&& o) noexcept
    : fd_(o.fd_), size_(o.size_), modified_(o.modified_), tempPath_(std::move(o.tempPath_)) {
  o.fd_ = -1;
  o.tempPath_.clear();
}

ServedArtifact& ServedArtifact::operator=(ServedArtifact&& o) noexcept {
  // On a self-move, release would close the very descriptor that is to be kept.
  if (this != &o) {
    release();
    fd_ = o.fd_;
    size_ = o.size_;
    modified_ = o.modified_;
    tempPath_ = std::move(o.tempPath_);
    o.fd_ = -1;
    o.tempPath_.clear();
  }
  return *this;
}

ServedArtifact::~ServedArtifact() { release(); }

// Can run repeatedly, since both fields are reset. An artifact opened in place has an empty
// tempPath_, so the stored file itself is not unlinked.
void ServedArtifact::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

Result<ServedArtifact> openBackupArtifactForServe(const Context& ctx, const ResolveResult& artifact, const S3Config* s3,
                                                  const ReadKeyProvider& keys, const std::string& tempDir) {
  const Clock& clock = platform::base::real_clock();
  // S3 objects go through a temporary copy whether or not `keys` is set. A local file does so only
  // with `keys`; without them it is served directly from its own descriptor.
  if (artifact.Source == "s3") {
    if (s3 == nullptr) return Error("s3-artefakt ohne s3-konfiguration");
    return copyToTemp(
        kS3DownloadPrefix, tempDir,
        [&](platform::io::Writer& out) { return S3ReadDecrypted(ctx, *s3, artifact.ObjectKey, keys, out); }, clock);
  }
  if (keys) {
    return copyToTemp(
        kKMSDownloadPrefix, tempDir,
        [&](platform::io::Writer& out) { return ReadEncryptedFile(ctx, artifact.FullPath, keys, out); }, clock);
  }
  const int fd = ::open(artifact.FullPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(strf("open %s: %s", artifact.FullPath, std::strerror(errno)));
  // Takes the descriptor before the checks, so that the early return closes it.
  ServedArtifact file(fd, 0, TimePoint{}, "");
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be caught here. It is reported as not
  // existing, like a missing artifact.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    return Error(strf("open %s: %s", artifact.FullPath, platform::fs::ErrNotExist.text), platform::fs::ErrNotExist);
  }
  file.describe(static_cast<uint64_t>(st.st_size), mtimeOf(st));
  return file;
}

Result<ServedArtifact> openKMSMultipartForServe(const Context& ctx, const KMSLocation& at, std::string_view key,
                                                const KMSManifest& manifest, const ReadKeyProvider& keys,
                                                const std::string& tempDir) {
  return copyToTemp(
      kPITRKMSDownloadPrefix, tempDir,
      [&](platform::io::Writer& out) -> Status {
        // The parts are appended to one temporary file in manifest order, which is the order of
        // the content. If one fails, the whole copy is dropped, so a partial artifact is not
        // served.
        for (int n : manifest.Parts) {
          const std::string part = kmsPartKey(key, manifest, n);
          Status st = at.s3 != nullptr ? S3ReadDecrypted(ctx, *at.s3, part, keys, out)
                                       : ReadEncryptedFile(ctx, at.path(part), keys, out);
          if (!st.ok()) return errorf("part %d: %w", n, st.error());
        }
        return Status();
      },
      platform::base::real_clock());
}

namespace {

// Fills exactly `n` bytes at `off` of `fd`.
Status preadExactly(int fd, const std::string& name, char* buf, size_t n, uint64_t off) {
  // pread may return less than asked: of 100 bytes at offset 0 it may give 60, and the next turn
  // asks for 40 at offset 60. A return of 0 means the file ended before the expected size and is
  // an error, not a short success. The descriptor's own offset is not moved.
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Error(strf("read %s: %s", name, got < 0 ? std::strerror(errno) : "file shrank"));
    buf += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return Status();
}

// Puts errArtifactDecryptFailed in front, so callers can tell a failure of keys, metadata or
// sealed content from a plain file error.
Error undecryptable(const std::string& path, const Error& e) {
  return errorf("%w: %s: %v", Error(errArtifactDecryptFailed), path, e);
}

}  // namespace

// The one piece currently open. The destructor body runs before the members are destroyed, so the
// view has to be reset by hand to go before its descriptor.
struct StreamedArtifact::OpenPiece {
  ~OpenPiece() {
    sealed.reset();  // reads through fd
    if (fd >= 0) ::close(fd);
  }
  size_t index = 0;
  int fd = -1;
  std::optional<kms::SealedView> sealed;
};

// These are defaulted here and not in the class because destroying the held OpenPiece needs its
// complete type, which exists only from this point on.
StreamedArtifact::StreamedArtifact() = default;
StreamedArtifact::StreamedArtifact(StreamedArtifact&&) noexcept = default;
StreamedArtifact& StreamedArtifact::operator=(StreamedArtifact&&) noexcept = default;
StreamedArtifact::~StreamedArtifact() = default;

// Makes piece `i` the open one. The previous piece is closed first, so at most one descriptor and
// one unwrapped view are held. open_ is set only at the very end: after a failure it is empty and
// the next call starts afresh.
Status StreamedArtifact::hold(const Context& ctx, size_t i) {
  if (open_ && open_->index == i) return Status();
  open_.reset();
  const Piece& p = pieces_[i];
  auto o = std::make_unique<OpenPiece>();
  o->index = i;
  o->fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (o->fd < 0) return Error(strf("read %s: %s", p.path, std::strerror(errno)));
  struct stat st {};
  // The total size and the start of later pieces rest on the recorded sizes, so a file of another
  // length would shift the content behind it.
  if (::fstat(o->fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != p.stored) {
    return Error(strf("read %s: file changed since the download began", p.path));
  }
  if (p.meta) {
    if (!keys_) return undecryptable(p.path, Error("kms provider not configured"));
    auto provider = keys_(*p.meta);
    if (!provider.ok()) return undecryptable(p.path, provider.error());
    auto key = kms::UnwrapDataKey(ctx, provider->get(), &*p.meta);
    if (!key.ok()) return undecryptable(p.path, key.error());
    // Captured by value: the view lives on in open_ after this function and its locals are gone.
    const int fd = o->fd;
    const std::string name = p.path;
    auto view = kms::SealedView::open(
        [fd, name](char* buf, size_t n, uint64_t off) { return preadExactly(fd, name, buf, n, off); }, p.stored,
        key->view());
    if (!view.ok()) return undecryptable(p.path, view.error());
    if (view->size() != p.size) return Error(strf("read %s: file changed since the download began", p.path));
    o->sealed.emplace(std::move(*view));
  }
  open_ = std::move(o);
  return Status();
}

Status StreamedArtifact::copyRange(const Context& ctx, uint64_t first, uint64_t length,
                                   const std::function<Status(std::string_view)>& out) {
  // Subtracts instead of adding, since first + length could wrap around. With size_ 100, first 90
  // and length 20, 20 > 10 is refused.
  if (first > size_ || length > size_ - first) return Error("range outside the artifact");
  std::string buf;
  // An error of the receiver is not one of the stored bytes.
  bool outFailed = false;
  const auto sink = [&](std::string_view b) -> Status {
    Status st = out(b);
    outFailed = !st.ok();
    return st;
  };
  // `first` is relative to the current piece. With pieces of 100, 50 and 80 bytes, first 120 and
  // length 60, piece 0 is skipped and `first` becomes 20, piece 1 gives 30 bytes, and piece 2
  // gives the other 30 from its start. Empty pieces are skipped without being opened.
  for (size_t i = 0; i < pieces_.size() && length > 0; ++i) {
    const Piece& p = pieces_[i];
    if (first >= p.size) {
      first -= p.size;
      continue;
    }
    const uint64_t take = std::min(length, p.size - first);
    PLM_TRY(hold(ctx, i));
    if (open_->sealed) {
      if (Status st = open_->sealed->copyRange(first, take, sink); !st.ok()) {
        // A failing receiver, such as a client that went away, must not be reported as damaged
        // content, so its error is passed on unchanged.
        if (outFailed) return st;
        return errorf("%w: %v", Error(errArtifactDecryptFailed), st.error());
      }
    } else {
      // Allocated only once a plain piece is reached, and then reused for later ones.
      if (buf.empty()) buf.resize(1 << 20);
      uint64_t at = first, left = take;
      while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        PLM_TRY(preadExactly(open_->fd, p.path, buf.data(), n, at));
        PLM_TRY(out(std::string_view(buf.data(), n)));
        at += n;
        left -= n;
      }
    }
    length -= take;
    first = 0;
  }
  return Status();
}

Result<StreamedArtifact> openFilesForStreaming(const Context& ctx, const std::vector<std::string>& paths,
                                               const ReadKeyProvider& keys) {
  StreamedArtifact a;
  a.keys_ = keys;
  // An index, not a pointer, because pieces_ may move its elements as it grows.
  std::optional<size_t> firstSealed;
  for (const std::string& path : paths) {
    StreamedArtifact::Piece& p = a.pieces_.emplace_back();
    p.path = path;
    // Closes the file at the end of each turn, so a long list of paths does not use up
    // descriptors. hold opens the file again when it is read.
    struct closer {
      int fd;
      ~closer() {
        if (fd >= 0) ::close(fd);
      }
    } fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return Error(strf("open %s: %s", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return Error(strf("open %s: %s", path, platform::fs::ErrNotExist.text), platform::fs::ErrNotExist);
    }
    a.modified_ = std::max(a.modified_, mtimeOf(st));
    p.stored = p.size = static_cast<uint64_t>(st.st_size);
    auto side = platform::fs::read_file(path + std::string(kKMSSideFileSuffix), 64 << 10);
    // Only a missing side file means plain content. Any other read error has to stop here, or
    // sealed bytes would be handed out as if they were the artifact.
    if (!side.ok() && !is(side.error(), platform::fs::ErrNotExist)) return undecryptable(path, side.error());
    if (side.ok()) {
      auto meta = kms::UnmarshalMetadata(*side);
      if (!meta.ok()) return undecryptable(path, errorf("kms: sidecar parsen: %w", meta.error()));
      if (!keys) return undecryptable(path, Error("kms provider not configured"));
      const int raw = fd.fd;
      // Works out the plaintext size without a key, so the total length is known before anything
      // is decrypted.
      auto size = kms::SealedView::plainSize(
          [raw, &path](char* buf, size_t n, uint64_t off) { return preadExactly(raw, path, buf, n, off); }, p.stored);
      if (!size.ok()) return undecryptable(path, size.error());
      p.size = *size;
      p.meta = std::move(*meta);
      if (!firstSealed) firstSealed = a.pieces_.size() - 1;
    }
    a.size_ += p.size;
  }
  // An empty piece has no byte to read, so it is not tried. Later sealed pieces are authenticated
  // only when copyRange reaches them.
  if (firstSealed && a.pieces_[*firstSealed].size > 0) {
    // The key and the first chunk, authenticated before any answer.
    PLM_TRY(a.hold(ctx, *firstSealed));
    if (Status st = a.open_->sealed->copyRange(0, 1, [](std::string_view) { return Status(); }); !st.ok()) {
      return undecryptable(a.pieces_[*firstSealed].path, st.error());
    }
  }
  return a;
}

const std::string& systemTempDir() {
  // Worked out once per process, so a later change of the environment has no effect.
  static const std::string dir = [] {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    return ec || p.empty() ? std::string("/tmp") : p.string();
  }();
  return dir;
}

// Returns how many files were really removed; a directory that cannot be opened counts as 0. A
// copy still being served stays readable through its open descriptor, since unlinking takes away
// only the name.
int sweepDownloadTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const bool ours = (name.starts_with(kS3DownloadPrefix) || name.starts_with(kKMSDownloadPrefix) ||
                       name.starts_with(kPITRKMSDownloadPrefix)) &&
                      name.ends_with(kDownloadSuffix);
    if (!ours) continue;
    // Only regular files: a link or directory of that name is not a copy
    // this console made.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace pellomar::storage
