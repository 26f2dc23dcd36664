/*
 * Creates the directory through make_dirs(), then opens it once without following a link in the
 * last component and uses that descriptor both to check the owner and to take away group and other
 * permissions.
 */
#include "internal/platform/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/fs/fs.hpp"

namespace pellomar::platform::fs {

Status ensure_private_dir(const std::string& path) {
  PLM_TRY(make_dirs(path, 0700));
  // Judged on the opened directory, so that a name swapped for a link
  // between the checks changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat lst {};
    // A link opened with O_DIRECTORY and O_NOFOLLOW may give ENOTDIR as well as ELOOP, so lstat()
    // finds out which text fits.
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(path.c_str(), &lst) == 0) {
      return errorf(S_ISLNK(lst.st_mode) ? "%s is a symbolic link" : "%s is not a directory", path);
    }
    return errorf("open %s: %s", path, base::errno_text(e));
  }
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = errorf("stat %s: %s", path, base::errno_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    // The owner is checked before the mode, so another user's directory is refused unchanged, even
    // when the process could chmod it.
    result = errorf("%s is owned by uid %d, not %d", path, st.st_uid, ::geteuid());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = errorf("chmod %s: %s", path, base::errno_text(errno));
  }
  ::close(fd);
  return result;
}

}  // namespace pellomar::platform::fs
