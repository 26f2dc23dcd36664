#include "internal/storage/multipart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/storage/files.hpp"

namespace pellomar::storage {

using platform::base::Error;
using platform::base::errorf;
using platform::base::strf;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// A descriptor closed with its owner.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~ownedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// errno and its text, with the name it concerns.
struct sysFailure {
  int code;
  Error err;
};
sysFailure failure(const std::string& what) { return {errno, Error(strf("%s: %s", what, std::strerror(errno)))}; }

std::string partName(int number) { return strf("%05d", number); }

// The directory `rel` below `base`, each component opened relative to its
// parent with O_NOFOLLOW, so a symbolic link anywhere on the way is refused
// instead of followed. Empty, "." and ".." components are refused too.
Result<ownedFd> openDirBelow(const std::string& base, const std::string& rel, int* err) {
  ownedFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    sysFailure f = failure(base);
    *err = f.code;
    return f.err;
  }
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string name = rel.substr(start, end - start);
    start = end + 1;
    if (name.empty() && end == rel.size()) break;
    if (name.empty() || name == "." || name == "..") {
      *err = EINVAL;
      return Error(strf("%s: invalid path", rel));
    }
    ownedFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      sysFailure f = failure(name);
      *err = f.code;
      return f.err;
    }
    dir = std::move(next);
  }
  *err = 0;
  return dir;
}

// The directory that holds the uploads of `dest`, relative to the base.
std::string partsDirOf(const std::string& dest) { return dest + ".parts"; }

// Removes everything in the directory `fd` (entries relative to it; links
// are removed, never followed), then nothing else.
Status removeContents(int fd) {
  const int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return failure("dup").err;
  DIR* d = ::fdopendir(dupfd);
  if (d == nullptr) {
    ::close(dupfd);
    return failure("opendir").err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return failure(n).err;
    ownedFd sub(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return failure(n).err;
    PLM_TRY(removeContents(sub.get()));
    if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failure(n).err;
  }
  return Status();
}

// Removes the upload directory `id` in `partsFd` with everything in it;
// an upload directory that is not there is success.
Status removeUpload(int partsFd, const std::string& id) {
  ownedFd up(::openat(partsFd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (up.get() < 0) {
    if (errno == ENOENT) return Status();
    return failure(id).err;
  }
  PLM_TRY(removeContents(up.get()));
  up.reset();
  if (::unlinkat(partsFd, id.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failure(id).err;
  return Status();
}

// Removes the ".parts" directory of `dest` when no upload is left in it.
void removePartsDirIfEmpty(const std::string& base, const std::string& dest) {
  const std::string parts = partsDirOf(dest);
  const size_t slash = parts.rfind('/');
  int err = 0;
  auto parent = openDirBelow(base, slash == std::string::npos ? "" : parts.substr(0, slash), &err);
  if (!parent.ok()) return;
  const std::string name = slash == std::string::npos ? parts : parts.substr(slash + 1);
  ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
}

Status checkUploadID(std::string_view id) {
  if (!validUploadID(id)) return Error(ErrInvalidUploadID);
  return Status();
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return failure("write").err;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Status();
}

// Parts that arrive in order go straight into one file of the upload, the
// run, so that completing the usual sequential upload moves that file into
// place instead of writing every byte a second time. The run's index holds
// one fixed-size record per part it contains ("<number> <size>\n"); a part
// belongs to the run only once its record is flushed, after its bytes, so
// bytes past the recorded length are debris of a failed or cut append and
// are never read. Parts 1..k are in the run in that order; a part written
// out of order, or again, is a file of its own as before and, being newer,
// takes the place of the run's copy of that number.
constexpr const char* kRunName = "run";
constexpr const char* kRunIndexName = "run.idx";
constexpr size_t kRunRecord = 32;  // "%010d %020lld\n"
constexpr platform::base::Sentinel errRunGone{"run moved into place"};

struct runEntry {
  int number = 0;
  int64_t offset = 0;
  int64_t size = 0;
};

// The parts recorded in the run's index, in order. Records that are not
// whole or break the sequence 1, 2, ... end the list: they are what a cut
// append left and name nothing. An index that cannot be read is an error,
// never a shorter list: the next append cuts the run to the list's length,
// which would drop parts already acknowledged.
Result<std::vector<runEntry>> readRunIndex(int dfd) {
  std::vector<runEntry> out;
  ownedFd idx(::openat(dfd, kRunIndexName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (idx.get() < 0 && errno == ENOENT) return out;
  if (idx.get() < 0) return errorf("read run index: %w", failure(kRunIndexName).err);
  std::string text;
  char buf[64 << 10];
  for (;;) {
    const ssize_t n = ::read(idx.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorf("read run index: %w", failure(kRunIndexName).err);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  int64_t offset = 0;
  for (size_t at = 0; at + kRunRecord <= text.size(); at += kRunRecord) {
    const std::string_view rec(text.data() + at, kRunRecord);
    if (rec[10] != ' ' || rec[kRunRecord - 1] != '\n') break;
    long long number = 0, size = 0;
    const auto digits = [](std::string_view d, long long& v) {
      const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      return ec == std::errc() && end == d.data() + d.size();
    };
    if (!digits(rec.substr(0, 10), number) || !digits(rec.substr(11, 20), size)) break;
    if (number != static_cast<long long>(out.size()) + 1 || size < 0) break;
    out.push_back({static_cast<int>(number), offset, size});
    offset += size;
  }
  return out;
}

int64_t runLength(const std::vector<runEntry>& run) { return run.empty() ? 0 : run.back().offset + run.back().size; }

Status pwriteAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t w = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return failure("write").err;
    data.remove_prefix(static_cast<size_t>(w));
    offset += w;
  }
  return Status();
}

// Copies [inOff, inOff + len) of `in` to `out` at `outOff`, in the kernel
// where it can.
Status copyBetween(int in, int64_t inOff, int64_t len, int out, int64_t outOff) {
  bool kernel = true;
  std::string buf;
  while (len > 0) {
    if (kernel) {
      loff_t src = inOff, dst = outOff;
      const ssize_t n = ::copy_file_range(in, &src, out, &dst, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
      if (n < 0) return failure("copy").err;
      if (n == 0) return Error("copy: source shorter than recorded");
      inOff += n;
      outOff += n;
      len -= n;
      continue;
    }
    if (buf.empty()) buf.resize(kCopyBuffer);
    const ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), inOff);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("copy").err;
    if (n == 0) return Error("copy: source shorter than recorded");
    PLM_TRY(pwriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), outOff));
    inOff += n;
    outOff += n;
    len -= n;
  }
  return Status();
}

// Holds the upload's lock (an exclusive flock of its directory) when it
// could be had at once.
class uploadLock {
 public:
  explicit uploadLock(int dfd) : fd_(::flock(dfd, LOCK_EX | LOCK_NB) == 0 ? dfd : -1) {}
  ~uploadLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  uploadLock(const uploadLock&) = delete;
  uploadLock& operator=(const uploadLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Appends part `number` (the run's next) from `content`; its etag. Nothing
// is recorded unless every byte was flushed first; a failure leaves the run
// as it was.
Result<std::string> appendToRun(int dfd, const std::vector<runEntry>& run, int number, int64_t runBytes,
                                platform::io::Reader& content, long long gid) {
  const bool fresh = run.empty();
  ownedFd data(::openat(dfd, kRunName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT : 0), 0640));
  if (data.get() < 0 && !fresh && errno == ENOENT) return Error(errRunGone);
  if (data.get() < 0) return errorf("write part: %w", failure(kRunName).err);
  // A run shorter than its index says was moved into place by a completion
  // that did not get to remove the upload; it takes nothing more.
  struct stat have {};
  if (::fstat(data.get(), &have) != 0) return errorf("write part: %w", failure(kRunName).err);
  if (!S_ISREG(have.st_mode) || have.st_size < runBytes) return Error(errRunGone);
  ownedFd idx(::openat(dfd, kRunIndexName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (idx.get() < 0) return errorf("write part: %w", failure(kRunIndexName).err);
  if (fresh && gid >= 0) {
    (void)::fchown(data.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    (void)::fchown(idx.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
  }
  const int64_t start = runBytes;
  // Bytes past the recorded end are debris and go first.
  if (::ftruncate(data.get(), static_cast<off_t>(start)) != 0) return errorf("write part: %w", failure(kRunName).err);
  platform::crypto::Sha256 hash;
  int64_t at = start;
  auto fail = [&](const Error& e) -> Error {
    (void)::ftruncate(data.get(), static_cast<off_t>(start));
    return e;
  };
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = content.read(buf.data(), buf.size());
    if (!n.ok()) return fail(errorf("write part: %w", n.error()));
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    hash.update(chunk);
    if (Status st = pwriteAll(data.get(), chunk, at); !st.ok()) return fail(errorf("write part: %w", st.error()));
    at += static_cast<int64_t>(*n);
  }
  if (::fdatasync(data.get()) != 0) return fail(errorf("sync part: %w", failure(kRunName).err));
  char rec[kRunRecord + 1];
  std::snprintf(rec, sizeof rec, "%010d %020lld\n", number, static_cast<long long>(at - start));
  const int64_t recAt = static_cast<int64_t>(run.size() * kRunRecord);
  if (::ftruncate(idx.get(), static_cast<off_t>(recAt)) != 0 ||
      !pwriteAll(idx.get(), std::string_view(rec, kRunRecord), recAt).ok() || ::fdatasync(idx.get()) != 0) {
    const Error e = errorf("finalize part: %w", failure(kRunIndexName).err);
    (void)::ftruncate(idx.get(), static_cast<off_t>(recAt));
    return fail(e);
  }
  if (fresh) {
    if (Status st = platform::fs::fsync_dir(dfd, "upload directory"); !st.ok()) {
      return errorf("finalize part: %w", st.error());
    }
  }
  return platform::crypto::digest_hex(hash.finish());
}

// Where the bytes of one listed part are: a file of its own, else the run.
struct partSource {
  ownedFd own;
  int64_t offset = 0;
  int64_t size = -1;  // -1: the whole file `own`
  bool inRun = false;
};

}  // namespace

bool validUploadID(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> FilesystemMultipartInit(const std::string& base, const std::string& dest) {
  auto id = platform::crypto::random_hex(16);
  if (!id.ok()) return errorf("init multipart id: %w", id.error());
  if (Status st = MkdirAllGroup(base + "/" + partsDirOf(dest) + "/" + *id, base); !st.ok()) {
    return errorf("create parts dir: %w", st.error());
  }
  return *id;
}

Result<std::string> FilesystemMultipartWritePart(const std::string& base, const std::string& dest,
                                                 std::string_view uploadID, int partNumber,
                                                 platform::io::Reader& content) {
  if (partNumber < 1) return Error("part number must be >= 1");
  PLM_TRY(checkUploadID(uploadID));
  int err = 0;
  auto dir = openDirBelow(base, partsDirOf(dest) + "/" + std::string(uploadID), &err);
  if (!dir.ok()) return errorf("upload not initialized: %w", dir.error());
  const int dfd = dir->get();
  const std::string final = partName(partNumber);
  const long long gid = baseGID(base);

  {
    // The next part of the run goes into it, unless a file of that number
    // exists already (a newer copy would then be outranked by the run's)
    // or another request holds the upload.
    uploadLock lock(dfd);
    struct stat own {};
    if (lock.held() && ::fstatat(dfd, final.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      // An unreadable index leaves the run alone; the part becomes a file
      // of its own.
      const auto run = readRunIndex(dfd);
      if (run.ok() && static_cast<size_t>(partNumber) == run->size() + 1) {
        auto etag = appendToRun(dfd, *run, partNumber, runLength(*run), content, gid);
        if (etag.ok() || !is(etag.error(), errRunGone)) return etag;
      }
    }
  }

  auto suffix = platform::crypto::random_hex(8);
  if (!suffix.ok()) return errorf("create part tmp: %w", suffix.error());
  const std::string tmp = final + "-" + *suffix + ".part";
  ownedFd file(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (file.get() < 0) return errorf("create part tmp: %w", failure(tmp).err);
  // Gone on every way out but the rename.
  bool published = false;
  struct cleanup {
    int dfd;
    const std::string& name;
    const bool& published;
    ~cleanup() {
      if (!published) ::unlinkat(dfd, name.c_str(), 0);
    }
  } removeTmp{dfd, tmp, published};

  platform::crypto::Sha256 hash;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = content.read(buf.data(), buf.size());
    if (!n.ok()) return errorf("write part: %w", n.error());
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    hash.update(chunk);
    if (Status st = writeAll(file.get(), chunk); !st.ok()) return errorf("write part: %w", st.error());
  }
  if (::fsync(file.get()) != 0) return errorf("sync part: %w", failure(tmp).err);
  if (gid >= 0) (void)::fchown(file.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
  ::fchmod(file.get(), 0640);
  file.reset();
  if (::renameat(dfd, tmp.c_str(), dfd, final.c_str()) != 0) return errorf("finalize part: %w", failure(final).err);
  published = true;
  // A lost rename would let the run's older copy of this number stand in
  // for the part just acknowledged.
  if (Status st = platform::fs::fsync_dir(dfd, "upload directory"); !st.ok()) {
    return errorf("finalize part: %w", st.error());
  }
  return platform::crypto::digest_hex(hash.finish());
}

Result<int64_t> FilesystemMultipartComplete(const std::string& base, const std::string& dest, std::string_view uploadID,
                                            const std::vector<Part>& parts) {
  PLM_TRY(checkUploadID(uploadID));
  const std::string destPath = base + "/" + dest;
  const auto destSize = [&]() -> std::optional<int64_t> {
    struct stat st {};
    if (::lstat(destPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
    return std::nullopt;
  };
  const auto forgetUpload = [&] {
    int perr = 0;
    if (auto partsDir = openDirBelow(base, partsDirOf(dest), &perr); partsDir.ok()) {
      (void)removeUpload(partsDir->get(), std::string(uploadID));
    }
    removePartsDirIfEmpty(base, dest);
  };
  int err = 0;
  auto dir = openDirBelow(base, partsDirOf(dest) + "/" + std::string(uploadID), &err);
  if (!dir.ok()) {
    if (err == ENOENT) {
      if (auto size = destSize()) return *size;
    }
    return errorf("upload not initialized: %w", dir.error());
  }
  const int dfd = dir->get();
  std::vector<Part> sorted = parts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
  const std::string destDir = platform::fs::dir_of(destPath);
  if (Status st = MkdirAllGroup(destDir, base); !st.ok()) return errorf("create dest dir: %w", st.error());

  // Held, no part is appended to the run while it is read or moved; not
  // held (a part is being appended), the run's recorded bytes are still
  // fixed and are copied.
  const uploadLock lock(dfd);
  auto runIndex = readRunIndex(dfd);
  if (!runIndex.ok()) return runIndex.error();
  const std::vector<runEntry> run = std::move(*runIndex);
  ownedFd runFd;
  if (!run.empty()) {
    runFd = ownedFd(::openat(dfd, kRunName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (runFd.get() < 0 && errno == ENOENT) {
      // An earlier completion moved the run into place and stopped before
      // it removed the upload.
      if (auto size = destSize()) {
        forgetUpload();
        return *size;
      }
    }
    if (runFd.get() >= 0 && (::fstat(runFd.get(), &st) != 0 || st.st_size < runLength(run))) runFd.reset();
  }

  std::vector<partSource> sources;
  for (const Part& p : sorted) {
    if (p.PartNumber < 1) return errorf("open part %d: %w", p.PartNumber, Error("part number must be >= 1"));
    const std::string name = partName(p.PartNumber);
    partSource src;
    src.own = ownedFd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.own.get() < 0) {
      const sysFailure f = failure(name);
      if (f.code != ENOENT || static_cast<size_t>(p.PartNumber) > run.size() || runFd.get() < 0) {
        return errorf("open part %d: %w", p.PartNumber, f.err);
      }
      const runEntry& e = run[static_cast<size_t>(p.PartNumber) - 1];
      src.inRun = true;
      src.offset = e.offset;
      src.size = e.size;
    } else {
      struct stat st {};
      if (::fstat(src.own.get(), &st) != 0) return errorf("open part %d: %w", p.PartNumber, failure(name).err);
      src.size = static_cast<int64_t>(st.st_size);
    }
    sources.push_back(std::move(src));
  }

  // The usual case: the list starts with the whole run, which then becomes
  // the artifact with the rest appended.
  bool wholeRun = lock.held() && runFd.get() >= 0 && sources.size() >= run.size();
  for (size_t i = 0; wholeRun && i < run.size(); ++i) {
    wholeRun = sources[i].inRun && sorted[i].PartNumber == static_cast<int>(i) + 1;
  }
  int64_t total = 0;
  if (wholeRun) {
    const int64_t runBytes = runLength(run);
    const auto fail = [&](const Error& e) -> Error {
      (void)::ftruncate(runFd.get(), static_cast<off_t>(runBytes));
      return e;
    };
    if (::ftruncate(runFd.get(), static_cast<off_t>(runBytes)) != 0) {
      return errorf("copy part %d: %w", sorted.front().PartNumber, failure(kRunName).err);
    }
    total = runBytes;
    for (size_t i = run.size(); i < sources.size(); ++i) {
      if (Status st = copyBetween(sources[i].own.get(), 0, sources[i].size, runFd.get(), total); !st.ok()) {
        return fail(errorf("copy part %d: %w", sorted[i].PartNumber, st.error()));
      }
      total += sources[i].size;
    }
    if (::fsync(runFd.get()) != 0) return fail(errorf("sync dest: %w", failure(kRunName).err));
    ownedFd destDirFd(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string destName = destPath.substr(destPath.rfind('/') + 1);
    if (destDirFd.get() < 0 || ::renameat(dfd, kRunName, destDirFd.get(), destName.c_str()) != 0) {
      return fail(errorf("rename dest: %w", failure(destPath).err));
    }
    if (Status st = platform::fs::fsync_dir(destDirFd.get(), destDir); !st.ok()) {
      return errorf("sync dest: %w", st.error());
    }
  } else {
    auto tmp = tempFile::beside(destPath);
    if (!tmp.ok()) return errorf("create dest tmp: %w", tmp.error());
    ChmodGroupFile((*tmp)->name(), base);
    std::string buf(kCopyBuffer, '\0');
    for (size_t i = 0; i < sources.size(); ++i) {
      const partSource& src = sources[i];
      const int in = src.inRun ? runFd.get() : src.own.get();
      int64_t off = src.offset, left = src.size;
      while (left > 0) {
        const ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())), off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorf("copy part %d: %w", sorted[i].PartNumber, failure(partName(sorted[i].PartNumber)).err);
        if (n == 0) return errorf("copy part %d: %w", sorted[i].PartNumber, Error("part shorter than recorded"));
        if (Status st = (*tmp)->write(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) {
          return errorf("copy part %d: %w", sorted[i].PartNumber, st.error());
        }
        off += n;
        left -= n;
      }
    }
    total = (*tmp)->written();
    if (Status st = (*tmp)->sync(); !st.ok()) return errorf("sync dest: %w", st.error());
    if (Status st = (*tmp)->renameTo(destPath); !st.ok()) return errorf("rename dest: %w", st.error());
    if (Status st = platform::fs::fsync_dir(destDir); !st.ok()) return errorf("sync dest: %w", st.error());
  }
  ChmodGroupFile(destPath, base);
  forgetUpload();
  return total;
}

Status FilesystemMultipartAbort(const std::string& base, const std::string& dest, std::string_view uploadID) {
  PLM_TRY(checkUploadID(uploadID));
  int err = 0;
  auto partsDir = openDirBelow(base, partsDirOf(dest), &err);
  if (!partsDir.ok()) {
    if (err == ENOENT) return Status();
    return errorf("remove parts dir: %w", partsDir.error());
  }
  if (Status st = removeUpload(partsDir->get(), std::string(uploadID)); !st.ok()) {
    return errorf("remove parts dir: %w", st.error());
  }
  partsDir->reset();
  removePartsDirIfEmpty(base, dest);
  return Status();
}

}  // namespace pellomar::storage
