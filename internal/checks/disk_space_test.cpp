/*
 * Checks the threshold and the unreadable case over a replaced reading, then path handling and
 * statfs(2) itself on the working directory.
 */
#include "internal/checks/disk_space.hpp"

#include <gtest/gtest.h>

namespace pellomar::checks {
namespace {

TEST(CheckDiskSpace, CriticalFromNinetyFivePercentAndWhenUnreadable) {
  struct Case {
    const char* name;
    uint64_t total, available;
    bool critical;
  } cases[] = {
      {"94.9 % used", 1000, 51, false},
      {"95.0 % used", 1000, 50, true},
      {"full", 1000, 0, true},
      {"empty", 1000, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckDiskSpace("/scratch", [&](const std::string& path) -> Result<FsBlocks> {
      // An absolute path must reach the reading unchanged.
      EXPECT_EQ(path, "/scratch");
      return FsBlocks{4096, c.total, c.available};
    });
    EXPECT_EQ(got.Critical, c.critical);
    EXPECT_EQ(got.TotalBytes, c.total * 4096);
    EXPECT_EQ(got.AvailableBytes, c.available * 4096);
    // For 1000 blocks with 51 available this expects 949 * 4096 bytes.
    EXPECT_EQ(got.UsedBytes, (c.total - c.available) * 4096);
  }
  // After a failed reading the path is still reported, but the sizes keep their initial zeros.
  auto bad = CheckDiskSpace("/scratch", [](const std::string&) -> Result<FsBlocks> { return Error("no"); });
  EXPECT_TRUE(bad.Critical);
  EXPECT_EQ(bad.Path, "/scratch");
  EXPECT_EQ(bad.TotalBytes, 0u);
}

TEST(CheckDiskSpace, ARelativePathIsMadeAbsoluteAndTheRealFileSystemIsRead) {
  auto got = CheckDiskSpace(".");
  EXPECT_TRUE(got.Path.starts_with("/")) << got.Path;
  EXPECT_GT(got.TotalBytes, 0u);
}

}  // namespace
}  // namespace pellomar::checks
