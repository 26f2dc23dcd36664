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

}  // namespace
}  // namespace pellomar::platform::base
