#include "internal/platform/base/errno_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace pellomar::platform::base {
namespace {

TEST(ErrnoText, NamesTheFailure) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EEXIST, "File exists"},
      {ENOSPC, "No space left on device"},
      {0, "Success"},
      {99999, "Unknown error 99999"},
      {-1, "Unknown error -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(errno_text(c.err), c.want) << c.err;
}

// A full disk is told apart from other failures of a write by its mark,
// whichever of the two errno values says so.
TEST(ErrnoError, MarksAFullDisk) {
  for (int err : {ENOSPC, EDQUOT, EIO, EACCES}) {
    const Error e = errno_error("write /srv/backup/x.upload-1", err);
    EXPECT_EQ(e.message(), "write /srv/backup/x.upload-1: " + errno_text(err));
    EXPECT_EQ(is(e, ErrNoSpace), err == ENOSPC || err == EDQUOT) << err;
  }
}

}  // namespace
}  // namespace pellomar::platform::base
