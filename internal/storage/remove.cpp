/*
 * Removes a filesystem entry after checking that it is not a link, and builds the removal of an
 * artifact with its side file on that.
 */
#include "internal/storage/remove.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/storage/encrypted.hpp"

namespace pellomar::storage {

using platform::base::errno_text;
using platform::base::errorf;
using platform::base::Status;

Status safeRemove(const std::string& path) {
  struct stat st {};
  // lstat describes the link itself; stat would describe its target, and the check below could not
  // recognise a link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status();
    return errorf("stat %s: %s", path, errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return errorf("refusing to remove symlink: %s", path);
  // remove() unlinks a file and removes only an empty directory.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return errorf("remove %s: %s", path, errno_text(errno));
  return Status();
}

Status removeArtifact(const std::string& path) {
  // A failure returns before the side file is touched.
  if (Status st = safeRemove(path); !st.ok()) return st;
  (void)safeRemove(path + std::string(kKMSSideFileSuffix));
  return Status();
}

}  // namespace pellomar::storage
