/*
 * Creates group-shared directories and stores files through temporary names. Directory creation
 * finds the first missing ancestor, makes the chain, then walks down from there setting group and
 * mode. File writing goes through a tempFile whose descriptor and name double as its state: sync
 * gives up the descriptor, renaming or linking gives up the name, and the destructor cleans up
 * whichever is left. The working order is therefore create, set the group, write, sync, then
 * rename or link.
 */
#include "internal/storage/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/platform/base/crash_point.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::storage {

using platform::base::Error;

namespace {

constexpr mode_t kDirMode = 02770;
constexpr mode_t kFileMode = 0640;

Error sysError(const char* what) { return platform::base::errno_error(what, errno); }

void chownGroup(const std::string& path, long long gid) {
  if (gid < 0) return;
  // A uid of -1 leaves the owner unchanged. Only an interrupted call is repeated; any other
  // failure ends the loop and is dropped.
  while (::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 && errno == EINTR) {
  }
}

Status groupTree(const std::string& dir, long long gid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sysError(("lstat " + dir).c_str());
  // Entries of unknown type are passed down too, so a plain file or a symbolic link can arrive
  // here and is left untouched.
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
  // The recursion starts after the directory is closed, so one descriptor is open at a time
  // however deep the tree is. The first failing child ends the walk, and its later siblings keep
  // their old mode.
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
  // Normalising "a/b/" keeps the trailing slash, which has to go so that the first parent step
  // really moves up one level.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (;;) {
    const std::string parent = platform::fs::dir_of(p);
    // With only /t/a present, /t/a/b/c steps up to /t/a/b and stops there, because its parent
    // exists. The test for a parent equal to the path itself ends the loop at the root.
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
  // This has to be worked out before anything is created: afterwards every parent exists, the
  // answer would be `dir` itself, and new directories above it would miss the group and mode. For
  // a `dir` that already exists, its whole subtree is walked again.
  const std::string top = findTopNewAncestor(dir);
  PLM_TRY(platform::fs::make_dirs(dir, 0770));
  return groupTree(top, baseGID(base));
}

void ChmodGroupFile(const std::string& path, const std::string& base) {
  chownGroup(path, baseGID(base));
  ::chmod(path.c_str(), kFileMode);
}

tempFile::~tempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) ::unlink(name_.c_str());
}

Result<std::unique_ptr<tempFile>> tempFile::beside(const std::string& path) {
  std::string tmpl = path + ".upload-XXXXXX";
  // The six X characters are replaced in place, so `tmpl` holds the real name afterwards. Staying
  // in the directory of the final name keeps the later rename within one file system.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const Error cause = sysError(path.c_str());
    return Error::wrap("create temporary file: " + cause.message(), cause, ErrCreateArtifactFile);
  }
  std::unique_ptr<tempFile> t(new tempFile());
  t->fd_ = fd;
  t->name_ = std::move(tmpl);
  ::fchmod(fd, kFileMode);
  return t;
}

Status tempFile::write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError(name_.c_str());
    // A write may take fewer bytes than asked, so the offset and the total move on by what was
    // accepted and the loop offers the rest.
    off += static_cast<size_t>(w);
    written_ += w;
  }
  // Every file here ends in a flush to disk. Writing back what came so far
  // while the rest arrives lets the disk work beside the network and the
  // encryption, and leaves the flush only the tail; it is a hint, and a
  // write-back failure still comes out of the flush.
  if (written_ - writtenBack_ >= kWriteBackStep) {
    (void)::sync_file_range(fd_, writtenBack_, written_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
    writtenBack_ = written_;
  }
  return Status();
}

Status tempFile::sync() {
  if (::fsync(fd_) != 0) return platform::base::errorf("sync: %w", sysError(name_.c_str()));
  const int fd = fd_;
  // The descriptor is given up before closing, so a failed close is not repeated by the
  // destructor, when the number might already belong to another open file. After a failed fsync it
  // is still held and the destructor closes it.
  fd_ = -1;
  if (::close(fd) != 0) return platform::base::errorf("sync: %w", sysError(name_.c_str()));
  return Status();
}

Status tempFile::renameTo(const std::string& path) {
  if (::rename(name_.c_str(), path.c_str()) != 0) return platform::base::errorf("rename: %w", sysError(path.c_str()));
  // An empty name tells the destructor there is nothing to unlink. After a failed rename the name
  // stays and the temporary file is removed.
  name_.clear();
  return Status();
}

Status tempFile::chgrpLike(const std::string& base) {
  const long long gid = baseGID(base);
  if (gid < 0) return platform::base::errorf("chgrp: %w", sysError(base.c_str()));
  int rc;
  do {
    rc = ::fchown(fd_, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return platform::base::errorf("chgrp: %w", sysError(name_.c_str()));
  return Status();
}

Status tempFile::linkTo(const std::string& path) {
  if (::link(name_.c_str(), path.c_str()) != 0) {
    // Taken before the error is built, since making strings could change errno.
    const bool exists = errno == EEXIST;
    const Error cause = sysError(path.c_str());
    if (exists) return Error::wrap("link: " + cause.message(), cause, ErrFileExists);
    return platform::base::errorf("link: %w", cause);
  }
  ::unlink(name_.c_str());
  name_.clear();
  return Status();
}

Result<int64_t> WriteArtifactFile(const std::string& path, const std::string& base, platform::io::Reader& body) {
  PLM_ASSIGN_OR_RETURN(std::unique_ptr<tempFile> tmp, tempFile::beside(path));
  ChmodGroupFile(tmp->name(), base);
  // Marks failures of reading and writing alike with ErrArtifactCopy; the sync and rename errors
  // below go out without it.
  auto copyFailed = [](const Error& cause) { return Error::wrap("write: " + cause.message(), cause, ErrArtifactCopy); };
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n.ok()) return copyFailed(n.error());
    if (*n == 0) break;
    if (Status st = tmp->write(std::string_view(buf.data(), *n)); !st.ok()) return copyFailed(st.error());
    platform::base::crash_point("console.upload.partial");
  }
  const int64_t total = tmp->written();
  PLM_TRY(tmp->sync());
  PLM_TRY(tmp->renameTo(path));
  // Metadata left from an earlier encrypted upload of this artifact would
  // make readers take the plain bytes for an encrypted stream.
  ::unlink((path + ".kms.json").c_str());
  // Comes after both the rename and the metadata removal, so one directory flush covers the two
  // changes.
  PLM_TRY(platform::fs::fsync_dir(platform::fs::dir_of(path)));
  platform::base::crash_point("console.upload.stored");
  return total;
}

}  // namespace pellomar::storage
