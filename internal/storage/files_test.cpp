/*
 * Runs the directory and artifact functions against a real temporary directory whose group is
 * changed to one made for the test. One test checks which directories and files take the base's
 * group and mode and which are left alone; the other checks that a stored artifact is replaced
 * whole or not touched. Both stop early when the group cannot be made or given to the base.
 */
#include "internal/storage/files.hpp"

#include <gtest/gtest.h>

#include "internal/platform/base/error.hpp"
#include "internal/storage/storage_testing.hpp"

namespace pellomar::storage {
namespace {

using testing::statOf;
using testing::TempDir;
using testing::TestGroup;
using testing::writeFile;

TEST(GroupShared, NewDirectoriesAndFilesTakeTheBasesGroup) {
  TestGroup group;
  ASSERT_GE(group.gid(), 0) << "groupadd failed";
  TempDir base;
  ASSERT_EQ(::chown(base.path().c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group.gid())), 0);
  std::filesystem::create_directories(base / "a");
  ::chmod((base / "a").c_str(), 0755);
  // Kept to show later that the existing parent's group did not change.
  const gid_t before = statOf(base / "a").st_gid;

  EXPECT_EQ(findTopNewAncestor(base / "a/b/c"), base / "a/b");
  // An existing path comes back as itself, because only its parent is tested for existence.
  EXPECT_EQ(findTopNewAncestor(base / "a"), base / "a");
  ASSERT_TRUE(MkdirAllGroup(base / "a/b/c", base.path()).ok());
  for (const char* d : {"a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    // The mask drops the file type bits and keeps the set-group-id bit beside the permissions.
    EXPECT_EQ(statOf(base / d).st_mode & 07777, 02770u);
    EXPECT_EQ(static_cast<long long>(statOf(base / d).st_gid), group.gid());
  }
  EXPECT_EQ(statOf(base / "a").st_mode & 07777, 0755u) << "an existing parent is left alone";
  EXPECT_EQ(statOf(base / "a").st_gid, before);

  // Again on an existing directory: its subtree gets group and mode anew.
  ::chmod((base / "a/b/c").c_str(), 0700);
  // The walk starts at a/b itself here and reaches a/b/c, turning its 0700 back into 02770.
  ASSERT_TRUE(MkdirAllGroup(base / "a/b", base.path()).ok());
  EXPECT_EQ(statOf(base / "a/b/c").st_mode & 07777, 02770u);

  writeFile(base / "a/b/f", "x");
  ::chmod((base / "a/b/f").c_str(), 0666);
  ChmodGroupFile(base / "a/b/f", base.path());
  EXPECT_EQ(statOf(base / "a/b/f").st_mode & 07777, 0640u);
  EXPECT_EQ(static_cast<long long>(statOf(base / "a/b/f").st_gid), group.gid());

  // A base that cannot be read: modes still set, groups as created.
  ASSERT_TRUE(MkdirAllGroup(base / "x/y", base / "missing").ok());
  // An unreadable base yields group -1, which skips the group change but not the chmod.
  EXPECT_EQ(statOf(base / "x/y").st_mode & 07777, 02770u);
}

// A body that hands out `data` and then fails, as a connection cut midway.
class BrokenBody final : public platform::io::Reader {
 public:
  explicit BrokenBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // Fails where a normal reader would return 0, which WriteArtifactFile takes for the end of the
    // body. With empty data the very first read fails.
    if (pos_ == data_.size()) return platform::base::Error("connection reset");
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so sorting makes the comparison stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteArtifactFile, StoresWholeOrNotAtAll) {
  TestGroup group;
  ASSERT_GE(group.gid(), 0) << "groupadd failed";
  TempDir base;
  ASSERT_EQ(::chown(base.path().c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group.gid())), 0);
  const std::string path = base / "a.backup";

  platform::io::StringReader first("first artifact");
  auto n = WriteArtifactFile(path, base.path(), first);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 14);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
  EXPECT_EQ(static_cast<long long>(statOf(path).st_gid), group.gid());

  // A cut body leaves the stored artifact as it was and no temporary file.
  BrokenBody cut(std::string(3 << 20, 'x'));
  // Three full reads of 1 MiB succeed and are written before the fourth fails, so a partly filled
  // temporary file really exists at that point.
  auto broken = WriteArtifactFile(path, base.path(), cut);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("connection reset"), std::string::npos);
  // Comparing the complete listing also proves that no temporary name was left behind.
  EXPECT_EQ(namesIn(base.path()), std::vector<std::string>{"a.backup"});
  EXPECT_EQ(statOf(path).st_size, 14);

  // A shorter second write replaces the first whole.
  platform::io::StringReader second("2nd");
  ASSERT_TRUE(WriteArtifactFile(path, base.path(), second).ok());
  EXPECT_EQ(statOf(path).st_size, 3);

  BrokenBody nothing("");
  // The failure comes before any byte is written, and neither b.backup nor its temporary file may
  // appear.
  EXPECT_FALSE(WriteArtifactFile(base / "b.backup", base.path(), nothing).ok());
  EXPECT_EQ(namesIn(base.path()), std::vector<std::string>{"a.backup"});

  platform::io::StringReader any("x");
  // The parent directory is missing, so making the temporary file already fails and the body is
  // never read.
  EXPECT_FALSE(WriteArtifactFile(base / "no/such/dir.backup", base.path(), any).ok());
}

}  // namespace
}  // namespace pellomar::storage
