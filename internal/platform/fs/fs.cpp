/*
 * Puts whole files in place through a temporary sibling, and holds the path helpers, directory
 * creation and bounded reads around that. Replacing and create-only writes both start in
 * write_temp(), which returns a name whose content is already fsynced; they then differ in one
 * call, rename() or link(), and both finish by fsyncing the directory so that the name survives a
 * crash too. The temporary name follows the pattern remove_left_temporaries() searches for, so the
 * two must change together.
 */
#include "internal/platform/fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::platform::fs {

namespace {

using base::errno_text;

// Takes the errno value as an argument because cleanup before the call may change the global one.
// ENOENT and EEXIST carry a sentinel for is(); other errors have only text.
Error os_error(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) return Error(strf("%s %s: %s", op, path, errno_text(err)), ErrNotExist);
  if (err == EEXIST) return Error(strf("%s %s: %s", op, path, errno_text(err)), ErrExist);
  return Error(strf("%s %s: %s", op, path, errno_text(err)));
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (close can report a failed write).
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when close() failed: Linux has released the number by then, and a second
    // close in the destructor could hit a descriptor another thread just opened.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Status fsync_dir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return os_error("open", dir, errno);
  return fsync_dir(d.get(), dir);
}

Status fsync_dir(int dirfd, const std::string& shown) {
  if (::fsync(dirfd) != 0) return os_error("fsync", shown, errno);
  return Status();
}

namespace {

// Writes the data to a fresh temporary file beside `path` and makes it
// durable; returns the temporary name. The caller moves it into place or
// removes it.
Result<std::string> write_temp(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dir_of(path);
  const std::string base = base_of(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t rnd = 0;
    if (::getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      // Without random bytes the attempt number still gives each try a new name, and O_EXCL below
      // catches a clash with another writer.
      rnd = static_cast<uint64_t>(::getpid()) * 1000003u + static_cast<uint64_t>(attempt);
    }
    // Kept in the target's directory because rename() and link() cannot cross file systems.
    const std::string tmp = dir + "/." + base + ".tmp-" + strf("%016x", rnd);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return os_error("create", tmp, errno);
    }
    auto fail = [&](std::string_view op, int err) -> Error {
      ::unlink(tmp.c_str());
      return os_error(op, tmp, err);
    };
    // The umask may have narrowed the mode; the caller asked for exactly it.
    if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
    // write() may take less than offered: if 4 of 10 bytes go, off becomes 4 and the next call
    // offers the other 6.
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail("fsync", errno);
    if (fd.close() != 0) return fail("close", errno);
    return tmp;
  }
  return Error(strf("create temporary file beside %s: too many name collisions", path));
}

}  // namespace

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps the elements on a stack and joins them at the end. "/a/../../b" pushes a, pops it, ignores
// the second ".." at the root and gives "/b"; the relative "a/../../b" keeps that ".." and gives
// "../b".
std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // i may equal p.size() after a trailing slash; substr() is still valid there and yields an empty
  // element, which is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

// Recurses upwards until a level exists, then makes the missing ones on the way back. stat()
// follows links, so a link to a directory is accepted.
Status make_dirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return os_error("mkdir", path, ENOTDIR);
  }
  // Create the parents first, from the top down.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  // For "/a" the slash is at 0 and the parent would be an empty string, so the recursion ends
  // here.
  if (slash != std::string::npos && slash > 0) {
    PLM_TRY(make_dirs(p.substr(0, slash), mode));
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else made it meanwhile: fine when it is a directory.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return os_error("mkdir", p, err);
  }
  return Status();
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  PLM_ASSIGN_OR_RETURN(std::string tmp, write_temp(path, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename", path, err);
  }
  // An error from this step comes after the rename: the new content is already in place, though
  // perhaps not yet durable.
  return fsync_dir(dir_of(path));
}

size_t remove_left_temporaries(const std::string& path) {
  const std::string dir = dir_of(path);
  const std::string prefix = "." + base_of(path) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // For "chain" the prefix ".chain.tmp-" has 11 characters, so only names of exactly 27 go on to
    // the digit check.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    // Removal goes through the open directory, so it acts on the one being listed even if its path
    // changes meanwhile.
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

Status create_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  PLM_ASSIGN_OR_RETURN(std::string tmp, write_temp(path, data, mode));
  // link() never replaces its target, so of two processes racing to make the
  // file exactly one succeeds and the other sees EEXIST.
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink() can overwrite it. The temporary name goes either way; after a successful
  // link() the target is a second name for the same data.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return os_error("create", path, err);
  return fsync_dir(dir_of(path));
}

Result<std::string> read_file(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error(strf("read %s: is a directory", path));
  // Refuses early where the size is known. A pipe has no useful st_size and a file may grow after
  // this check, so the loop below counts again.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    return Error(strf("read %s: %d bytes, at most %d allowed", path, static_cast<int64_t>(st.st_size),
                      static_cast<uint64_t>(limit)),
                 ErrFileTooLarge);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read", path, errno);
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds limit: with a limit of 5, five bytes pass and
    // a sixth fails.
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Error(strf("read %s: more than %d bytes", path, static_cast<uint64_t>(limit)), ErrFileTooLarge);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The descriptor is returned as a bare int, and the caller must close it.
Result<int> open_anonymous_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const int e = errno;
  // These errors can mean that O_TMPFILE is not supported; EISDIR comes from kernels that do not
  // know the flag. Others are returned without trying a named file.
  if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return Error(errno_text(e));
  std::string path = dir + "/plm-tmp-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  ::unlink(path.c_str());
  return fd;
}

}  // namespace pellomar::platform::fs
