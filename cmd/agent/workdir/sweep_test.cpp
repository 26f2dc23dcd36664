#include "cmd/agent/workdir/sweep.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::workdir {
namespace {

using link::testing::lookup;
using link::testing::ScratchDir;

const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));
constexpr Duration kTwoDays = base::kHour * 48;

// Sets the modification time of `path` itself (a link is not followed).
void age(const std::string& path, Duration ago) {
  const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - ago).time_since_epoch()).count();
  const timespec ts[2] = {{t / 1'000'000'000, t % 1'000'000'000}, {t / 1'000'000'000, t % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void file(const std::string& path, size_t size, Duration ago) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string data(size, 'x');
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  age(path, ago);
}

void dir(const std::string& path, Duration ago) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  age(path, ago);
}

std::set<std::string> names(const std::string& d) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

TEST(SweepStaleScratch, RemovesOnlyOldScratchFilesAndTrees) {
  ScratchDir tmp;
  const std::string w = tmp.path() + "/work", outside = tmp.path() + "/outside";
  ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  file(outside + "/young-target", 10, base::kMinute);

  // Removed: old scratch files of every kind, and an old tree whose link
  // points at something young elsewhere (the link itself is old).
  file(w + "/pellomar-backup-shop-1a2b3c4d-1700000000.sql.zst", 1000, kTwoDays);
  file(w + "/pellomar-multipart-encrypted-77.resume", 20, kTwoDays);
  file(w + "/pellomar-tbl-0f1e2d3c.sql", 7, kTwoDays);
  dir(w + "/pellomar-mysql-basebackup-9", kTwoDays);
  file(w + "/pellomar-mysql-basebackup-9/a", 300, kTwoDays);
  dir(w + "/pellomar-mysql-basebackup-9/sub", kTwoDays);
  file(w + "/pellomar-mysql-basebackup-9/sub/b", 4, base::kHour * 25);
  ASSERT_EQ(::symlink((outside + "/young-target").c_str(), (w + "/pellomar-mysql-basebackup-9/sub/l").c_str()), 0);
  age(w + "/pellomar-mysql-basebackup-9/sub/l", kTwoDays);
  age(w + "/pellomar-mysql-basebackup-9/sub", kTwoDays);
  age(w + "/pellomar-mysql-basebackup-9", kTwoDays);

  // Kept: a young file; an old directory with one young file deep inside;
  // an old link with a scratch name; old entries without a scratch name;
  // a scratch name below the top level is never looked at by name.
  file(w + "/pellomar-drill-5.part", 10, base::kHour * 23);
  dir(w + "/pellomar-basebackup-3", kTwoDays);
  dir(w + "/pellomar-basebackup-3/base", kTwoDays);
  file(w + "/pellomar-basebackup-3/base/young", 10, base::kMinute * 10);
  age(w + "/pellomar-basebackup-3/base", kTwoDays);
  age(w + "/pellomar-basebackup-3", kTwoDays);
  file(outside + "/old-target", 10, kTwoDays);
  ASSERT_EQ(::symlink((outside + "/old-target").c_str(), (w + "/pellomar-backup-link").c_str()), 0);
  age(w + "/pellomar-backup-link", kTwoDays);
  ASSERT_EQ(::mkfifo((w + "/pellomar-backup-fifo").c_str(), 0600), 0);
  age(w + "/pellomar-backup-fifo", kTwoDays);
  dir(w + "/wal-spool", kTwoDays);
  file(w + "/wal-spool/000000010000000000000001", 10, kTwoDays);
  age(w + "/wal-spool", kTwoDays);
  file(w + "/pellomar-agent-backup-0123.lock", 0, kTwoDays);

  platform::base::testing::LogCapture logs;
  const ScratchSweep s = sweepStaleScratchIn(w, kNow);
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.bytes, 1000 + 20 + 7 + 300 + 4);
  EXPECT_EQ(names(w), (std::set<std::string>{"pellomar-drill-5.part", "pellomar-basebackup-3", "pellomar-backup-link",
                                             "pellomar-backup-fifo", "wal-spool", "pellomar-agent-backup-0123.lock"}));
  EXPECT_EQ(names(w + "/pellomar-basebackup-3/base"), std::set<std::string>{"young"});
  EXPECT_EQ(names(w + "/wal-spool"), std::set<std::string>{"000000010000000000000001"});
  EXPECT_EQ(names(outside), (std::set<std::string>{"young-target", "old-target"}));
  EXPECT_TRUE(logs.lines().empty());

  // A second sweep finds nothing more; a missing directory does nothing.
  EXPECT_EQ(sweepStaleScratchIn(w, kNow).count, 0);
  EXPECT_EQ(sweepStaleScratchIn(tmp.path() + "/missing", kNow).count, 0);
}

TEST(SweepStaleScratch, AnInstancesOwnLeftoversGoWhateverTheirAge) {
  ScratchDir tmp;
  const std::string w = tmp.path() + "/work";
  ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
  const std::string own = "0123456789abcdef", other = "fedcba9876543210";
  EXPECT_EQ(scratchName("pellomar-backup-", own), "pellomar-backup-0123456789abcdef-");
  EXPECT_EQ(scratchName("pellomar-backup-", ""), "pellomar-backup-");

  // What a run killed a minute ago left: a dump and its temporary name, a
  // drill download, a streaming upload's encrypted copy and its resume
  // file, a base backup tree.
  const std::string mine[] = {
      scratchName("pellomar-backup-", own) + "shop-1a2b3c4d-1800000000.sql.zst",
      scratchName("pellomar-backup-", own) + "shop-1a2b3c4d-1800000000.sql.zst.tmp",
      scratchName("pellomar-drill-", own) + "Ab12Cd.dump",
      scratchName("pellomar-multipart-encrypted-", own) + "0011223344556677.backup",
      scratchName("pellomar-multipart-encrypted-", own) + "0011223344556677.backup.resume",
  };
  for (const auto& n : mine) file(w + "/" + n, 10, base::kMinute);
  const std::string tree = scratchName("pellomar-basebackup-", own) + "job-1";
  dir(w + "/" + tree, base::kMinute);
  file(w + "/" + tree + "/base.tar", 5, base::kMinute);
  age(w + "/" + tree, base::kMinute);

  // Kept: young entries of another instance or of no instance; a link that
  // carries the own tag.
  const std::set<std::string> kept = {
      scratchName("pellomar-backup-", other) + "shop-1a2b3c4d-1800000000.sql.zst",
      "pellomar-backup-shop-1a2b3c4d-1800000000.sql.zst",
      "pellomar-drill-Xy12Zw.dump",
      scratchName("pellomar-backup-", own) + "link",
  };
  for (const auto& n : kept) {
    if (n.ends_with("link")) {
      ASSERT_EQ(::symlink((w + "/" + mine[0]).c_str(), (w + "/" + n).c_str()), 0);
    } else {
      file(w + "/" + n, 10, base::kMinute);
    }
  }
  // Another instance's old leftover still goes by age.
  file(w + "/" + scratchName("pellomar-drill-", other) + "Qq11Rr.dump", 3, kTwoDays);

  // Without the tag (another run of the instance may be at work), nothing
  // of a minute ago is touched.
  EXPECT_EQ(sweepStaleScratchIn(w, kNow).count, 1);
  EXPECT_EQ(names(w).size(), std::size(mine) + 1 + kept.size());

  const ScratchSweep s = sweepStaleScratchIn(w, kNow, own);
  EXPECT_EQ(s.count, static_cast<int64_t>(std::size(mine)) + 1);
  EXPECT_EQ(s.bytes, 10 * static_cast<int64_t>(std::size(mine)) + 5);
  EXPECT_EQ(names(w), kept);
}

TEST(SweepStaleScratch, LooksInTheChosenDirectoryOnly) {
  ScratchDir tmp;
  TempDirSources src;
  src.env = lookup({{"TMPDIR", tmp.path()}});
  // Every reading says: a disk with room.
  src.statfs = [](const std::string&) -> Result<FsStat> { return FsStat{0xEF53, 1000, 600, 4096}; };
  const std::string own = userTempDir(src.env);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  file(own + "/pellomar-backup-a-00000000-1.dump", 5, kTwoDays);
  // The shared directory above belongs to everyone; what lies there is not
  // the agent's to remove.
  file(tmp.path() + "/pellomar-backup-b-00000000-1.dump", 7, kTwoDays);

  FakeClock clock(kNow);
  platform::base::testing::LogCapture logs;
  const ScratchSweep s = sweepStaleScratch(src, clock);
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.bytes, 5);
  EXPECT_TRUE(names(own).empty());
  EXPECT_EQ(::access((tmp.path() + "/pellomar-backup-b-00000000-1.dump").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace pellomar::agent::workdir
