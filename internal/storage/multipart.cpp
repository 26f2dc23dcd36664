#include "internal/storage/multipart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

  auto suffix = platform::crypto::random_hex(8);
  if (!suffix.ok()) return errorf("create part tmp: %w", suffix.error());
  const std::string final = partName(partNumber);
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
  const long long gid = baseGID(base);
  if (gid >= 0) (void)::fchown(file.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
  ::fchmod(file.get(), 0640);
  file.reset();
  if (::renameat(dfd, tmp.c_str(), dfd, final.c_str()) != 0) return errorf("finalize part: %w", failure(final).err);
  published = true;
  ::fsync(dfd);
  return platform::crypto::digest_hex(hash.finish());
}

Result<int64_t> FilesystemMultipartComplete(const std::string& base, const std::string& dest, std::string_view uploadID,
                                            const std::vector<Part>& parts) {
  PLM_TRY(checkUploadID(uploadID));
  const std::string destPath = base + "/" + dest;
  int err = 0;
  auto dir = openDirBelow(base, partsDirOf(dest) + "/" + std::string(uploadID), &err);
  if (!dir.ok()) {
    struct stat st {};
    if (err == ENOENT && ::lstat(destPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return static_cast<int64_t>(st.st_size);
    }
    return errorf("upload not initialized: %w", dir.error());
  }
  std::vector<Part> sorted = parts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Part& a, const Part& b) { return a.PartNumber < b.PartNumber; });
  const std::string destDir = platform::fs::dir_of(destPath);
  if (Status st = MkdirAllGroup(destDir, base); !st.ok()) return errorf("create dest dir: %w", st.error());
  auto tmp = tempFile::beside(destPath);
  if (!tmp.ok()) return errorf("create dest tmp: %w", tmp.error());
  ChmodGroupFile((*tmp)->name(), base);

  std::string buf(kCopyBuffer, '\0');
  for (const Part& p : sorted) {
    const std::string name = partName(p.PartNumber);
    ownedFd in(p.PartNumber < 1 ? -1 : ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
      const Error cause = p.PartNumber < 1 ? Error("part number must be >= 1") : failure(name).err;
      return errorf("open part %d: %w", p.PartNumber, cause);
    }
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errorf("copy part %d: %w", p.PartNumber, failure(name).err);
      if (n == 0) break;
      if (Status st = (*tmp)->write(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) {
        return errorf("copy part %d: %w", p.PartNumber, st.error());
      }
    }
  }
  const int64_t total = (*tmp)->written();
  if (Status st = (*tmp)->sync(); !st.ok()) return errorf("sync dest: %w", st.error());
  if (Status st = (*tmp)->renameTo(destPath); !st.ok()) return errorf("rename dest: %w", st.error());
  (void)syncDir(destDir);
  ChmodGroupFile(destPath, base);

  int perr = 0;
  if (auto partsDir = openDirBelow(base, partsDirOf(dest), &perr); partsDir.ok()) {
    (void)removeUpload(partsDir->get(), std::string(uploadID));
  }
  removePartsDirIfEmpty(base, dest);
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
