#include "cmd/agent/link/held_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::agent::link {

namespace fs = platform::fs;

namespace {

constexpr size_t kRecordFileLimit = size_t{16} << 20;

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("write %s: %s", path, base::errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

// `text` under `path`, through a temporary file that is locked before it
// takes the name; the locked descriptor.
Result<int> writeLocked(const std::string& dir, const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("open %s: %s", tmp, base::errno_text(errno));
  const Status st = [&]() -> Status {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errorf("lock %s: %s", tmp, base::errno_text(errno));
    PLM_TRY(writeAll(fd, text, tmp));
    if (::fsync(fd) != 0) return errorf("fsync %s: %s", tmp, base::errno_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return errorf("rename %s: %s", tmp, base::errno_text(errno));
    return platform::fs::fsync_dir(dir);
  }();
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return st.error();
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<heldRecord>> heldRecord::write(const std::string& dir, const std::string& name,
                                                      std::string_view text) {
  PLM_TRY(fs::make_dirs(dir, 0700));
  const std::string path = dir + "/" + name;
  PLM_ASSIGN_OR_RETURN(int fd, writeLocked(dir, path, text));
  return std::unique_ptr<heldRecord>(new heldRecord(dir, path, fd));
}

Result<std::unique_ptr<heldRecord>> heldRecord::takeOver(const std::string& dir, const std::string& name,
                                                         std::string& text) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unique_ptr<heldRecord>();
  std::unique_ptr<heldRecord> held(new heldRecord(dir, path, fd));
  // Held: the work of an instance that runs.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held->leave();
    return std::unique_ptr<heldRecord>();
  }
  struct stat st {};
  // Removed or replaced while this one waited for the lock.
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    held->leave();
    return std::unique_ptr<heldRecord>();
  }
  auto read = fs::read_file(path, kRecordFileLimit);
  if (!read.ok()) {
    held->leave();
    return read.error();
  }
  text = std::move(*read);
  return held;
}

Status heldRecord::replace(std::string_view text) {
  if (fd_ < 0) return Error("record left");
  PLM_ASSIGN_OR_RETURN(int fd, writeLocked(dir_, path_, text));
  // The old file lost its name with the rename: a taker that waited on it
  // finds it unlinked.
  ::close(fd_);
  fd_ = fd;
  return Status();
}

void heldRecord::leave() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

heldRecord::~heldRecord() {
  if (fd_ < 0) return;
  // Removed before the lock goes, so a taker that locks it next sees the
  // record gone.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    log::printf("warning: remove record %s: %s", path_, base::errno_text(errno));
  } else if (Status st = platform::fs::fsync_dir(dir_); !st.ok()) {
    log::printf("warning: remove record: %v", st.error());
  }
  ::close(fd_);
}

Result<std::vector<std::string>> recordFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return errorf("open %s: %s", dir, base::errno_text(errno));
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void takeUnheldRecords(const std::string& dir,
                       const std::function<bool(const std::string& name, const std::string& text)>& take) {
  auto names = recordFiles(dir);
  if (!names.ok()) {
    log::printf("warning: read records: %v", names.error());
    return;
  }
  for (const std::string& name : *names) {
    std::string text;
    auto held = heldRecord::takeOver(dir, name, text);
    if (!held.ok()) {
      log::printf("warning: read record %s: %v", name, held.error());
      continue;
    }
    if (*held == nullptr) continue;
    // A record taken is removed as the record's end removes it; one the
    // taker leaves stays for a later one.
    if (!take(name, text)) (*held)->leave();
  }
}

}  // namespace pellomar::agent::link
