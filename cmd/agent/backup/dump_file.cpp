/*
 * Derives dump names from database names, creates the file privately and judges the finished
 * result. The open and the size check take a ready path, so they do not depend on how it was
 * named. No state is kept between calls; the functions share nothing but the file system, and its
 * failures come back as errors carrying the errno text.
 */
#include "cmd/agent/backup/dump_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/agent/workdir/sweep.hpp"
#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::backup {

namespace {

constexpr size_t kNamePartMax = 64;

// Explicit ranges keep the answer independent of the locale, and the bytes of a multi-byte
// character fall outside all of them.
bool keptInName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string dumpFileNamePart(std::string_view databaseName) {
  std::string part;
  // The cut and the replacement both work on bytes, so a two-byte letter becomes two underscores;
  // a name shorter than the limit passes substr whole.
  for (char c : databaseName.substr(0, kNamePartMax)) part.push_back(keptInName(c) ? c : '_');
  return part + "-" + platform::crypto::sha256_hex(databaseName).substr(0, 8);
}

std::string dumpFileName(std::string_view databaseName, int64_t unixSeconds, std::string_view ext,
                         std::string_view instanceTag) {
  return strf("%s%s-%d%s", workdir::scratchName("pellomar-backup-", instanceTag), dumpFileNamePart(databaseName),
              unixSeconds, ext);
}

Result<int> createDumpFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errorf("open %s: %s", path, platform::base::errno_text(errno));
  // A file left by an earlier run keeps its own bits, and the umask may
  // have narrowed new ones: either way the dump ends up exactly 0600.
  struct stat st {};
  // The 07777 mask makes set-id and sticky bits count as a difference too; fchmod runs only when
  // the mode is not already right.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    // close() may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(fd);
    return errorf("chmod %s: %s", path, platform::base::errno_text(e));
  }
  return fd;
}

Result<int64_t> requireNonEmptyFile(const std::string& path, std::string_view label) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errorf("%s missing: %w", label, errorf("stat %s: %s", path, platform::base::errno_text(errno)));
  }
  // With sizes above 0 returned here, only an empty file reaches the unlink, whose own result does
  // not change the error.
  if (st.st_size > 0) return static_cast<int64_t>(st.st_size);
  (void)::unlink(path.c_str());
  return errorf("%s empty", label);
}

std::string versionOrUnknown(std::string_view version) {
  const std::string_view v = platform::text::trim_space(version);
  return v.empty() ? "unknown" : std::string(v);
}

}  // namespace pellomar::agent::backup
