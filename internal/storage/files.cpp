#include "internal/storage/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::storage {

using platform::base::Error;

namespace {

constexpr mode_t kDirMode = 02770;
constexpr mode_t kFileMode = 0640;

Error sysError(const char* what) { return Error(platform::base::strf("%s: %s", what, std::strerror(errno))); }

void chownGroup(const std::string& path, long long gid) {
  if (gid < 0) return;
  while (::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
  }
}

Status groupTree(const std::string& dir, long long gid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sysError(("lstat " + dir).c_str());
  if (!S_ISDIR(st.st_mode)) return Status();
  chownGroup(dir, gid);
  ::chmod(dir.c_str(), kDirMode);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError(("open " + dir).c_str());
  std::vector<std::string> children;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // A tenant directory holds many artifact files: only directories (and
    // entries the file system does not type) are looked at further.
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) children.push_back(dir + "/" + std::string(n));
  }
  ::closedir(d);
  for (const std::string& c : children) PLM_TRY(groupTree(c, gid));
  return Status();
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string findTopNewAncestor(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (;;) {
    const std::string parent = platform::fs::dir_of(p);
    if (parent == p || exists(parent)) return p;
    p = parent;
  }
}

long long baseGID(const std::string& base) {
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_gid);
}

Status MkdirAllGroup(const std::string& dir, const std::string& base) {
  const std::string top = findTopNewAncestor(dir);
  PLM_TRY(platform::fs::make_dirs(dir, 0770));
  return groupTree(top, baseGID(base));
}

void ChmodGroupFile(const std::string& path, const std::string& base) {
  chownGroup(path, baseGID(base));
  ::chmod(path.c_str(), kFileMode);
}

Result<int64_t> WriteArtifactFile(const std::string& path, const std::string& base, platform::io::Reader& body) {
  std::string tmpl = path + ".upload-XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    const Error cause = sysError(path.c_str());
    return Error::wrap("create temporary file: " + cause.message(), cause, ErrCreateArtifactFile);
  }
  const std::string tmp = tmpl;
  auto fail = [&](const char* what, const Error& e) -> Result<int64_t> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return platform::base::errorf("%s: %w", what, e);
  };
  ChmodGroupFile(tmp, base);

  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n.ok()) return fail("write", n.error());
    if (*n == 0) break;
    size_t off = 0;
    while (off < *n) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", sysError(tmp.c_str()));
      off += static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(*n);
  }
  if (::fsync(fd) != 0) return fail("sync", sysError(tmp.c_str()));
  if (::close(fd) != 0) {
    const Error e = sysError(tmp.c_str());
    ::unlink(tmp.c_str());
    return platform::base::errorf("sync: %w", e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error e = sysError(path.c_str());
    ::unlink(tmp.c_str());
    return platform::base::errorf("rename: %w", e);
  }
  // The rename is only durable once the directory entry is on disk.
  const int dfd = ::open(platform::fs::dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    ::close(dfd);
    if (rc != 0) return platform::base::errorf("sync: %w", sysError(platform::fs::dir_of(path).c_str()));
  }
  return total;
}

}  // namespace pellomar::storage
