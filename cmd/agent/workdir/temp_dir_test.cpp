/*
 * Tests the choice of the work directory with staged statfs readings and environments, while the
 * candidate directories really exist in a scratch directory. fakeSources supplies the readings and
 * variables, the chooser runs on them, and then modeOf looks at the real file system and
 * LogCapture at the log. Because the chooser drops a line equal to the last one logged by the
 * process, neighbouring cases that expect a line must differ in path or reason.
 */
#include "cmd/agent/workdir/temp_dir.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::workdir {
namespace {

using link::testing::lookup;
using link::testing::ScratchDir;
using ::testing::ElementsAre;

// A file system of `blocks` 4 KiB blocks of which `available` are free.
FsStat disk(uint64_t blocks, uint64_t available) { return FsStat{0xEF53, blocks, available, 4096}; }
// Only 10 % full (900 of 1000 blocks free), so when such a candidate is skipped, its type is the
// reason and not its fill level.
FsStat tmpfs() { return FsStat{kTmpfsMagic, 1000, 900, 4096}; }
// The same on the file system of id `fsid`.
FsStat diskOf(uint64_t fsid, uint64_t blocks, uint64_t available) {
  // disk() leaves the id at 0, which means unknown. Tests that need two paths on one file system
  // must therefore give both the same id here.
  return FsStat{0xEF53, blocks, available, 4096, fsid};
}

// Readings by path; a path not listed reads as a disk 40 % full.
TempDirSources fakeSources(std::map<std::string, Result<FsStat>> readings, link::testing::EnvTable env = {}) {
  // The lambda takes over the map, so the returned sources hold their own readings and do not
  // depend on the caller's table.
  TempDirSources s;
  s.env = lookup(std::move(env));
  s.statfs = [readings = std::move(readings)](const std::string& path) -> Result<FsStat> {
    auto it = readings.find(path);
    // The answer does not depend on whether the path exists, so a case lists just the candidates
    // that should look unusual.
    if (it == readings.end()) return disk(1000, 600);
    return it->second;
  };
  return s;
}

// Uses lstat, so a symbolic link shows up as a link and not as its target. The result 0 stands for
// a path that cannot be read; no existing file gives it, since its type bits are never all zero.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & (S_IFMT | 07777)) : 0;
}

// The used share comes from what is available to unprivileged users: 100 of 1000 blocks gives 90 %
// used and 100 * 4096 = 409600 free bytes.
TEST(TempDirUsage, CountsReservedBlocksAsUsed) {
  struct Case {
    FsStat stat;
    double used;
    int64_t free;
  } cases[] = {
      {disk(1000, 600), 40.0, 600 * 4096},
      {disk(1000, 100), 90.0, 100 * 4096},
      {disk(1000, 0), 100.0, 0},
      // Nothing reported: 0 % used rather than a division by zero.
      {disk(0, 0), 0.0, 0},
  };
  for (const auto& c : cases) {
    auto u = statfsTempDirUsage(fakeSources({{"/x", c.stat}}), "/x");
    ASSERT_TRUE(u.ok());
    EXPECT_DOUBLE_EQ(u->usedPercent, c.used);
    EXPECT_EQ(u->freeBytes, c.free);
  }
}

// The slash at the end of "/scratch/" must not be doubled in the joined path. An empty TMPDIR
// counts like an unset one, and an empty or unset HOME drops the third candidate.
TEST(TempDirCandidates, AreAllPrivateAndStartBelowTheSystemTempDir) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    link::testing::EnvTable env;
    std::vector<std::string> paths;
  } cases[] = {
      {{}, {"/tmp/pellomar-agent-" + uid, "/var/tmp/pellomar"}},
      {{{"TMPDIR", "/scratch/"}, {"HOME", "/home/agent"}},
       {"/scratch/pellomar-agent-" + uid, "/var/tmp/pellomar", "/home/agent/.pellomar/tmp"}},
      {{{"TMPDIR", ""}, {"HOME", ""}}, {"/tmp/pellomar-agent-" + uid, "/var/tmp/pellomar"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& cand : defaultTempDirCandidates(lookup(c.env))) {
      EXPECT_TRUE(cand.isPrivate) << cand.path;
      paths.push_back(cand.path);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(ChooseTempDir, SkipsTmpfsFullAndForeignDirectoriesWithNotes) {
  ScratchDir tmp;
  const std::string a = tmp.path() + "/a", b = tmp.path() + "/b", c = tmp.path() + "/c";
  const std::vector<tempDirCandidate> abc = {{a, true}, {b, true}, {c, true}};
  // Free space is compared in bytes, not percent: with 50, 500 and 500 free blocks, b and c tie at
  // 2048000 bytes and the earlier b wins, although c is 99.5 % full. With a and b on file system
  // 7, b's 60 free blocks do not beat a's 50, and c on file system 8 has just 40. When all are
  // near full, the notes name the winner too.
  struct Case {
    const char* what;
    std::map<std::string, Result<FsStat>> readings;
    std::string want;
    std::string line;
  } cases[] = {
      {"first usable wins", {}, a, "tempdir: using " + a + " (40.0% full)"},
      {"tmpfs skipped", {{a, tmpfs()}}, b, "tempdir: using " + b + " (40.0% full); skipped " + a + " (tmpfs)"},
      {"unreadable and full skipped",
       {{a, Error("statfs a: broken")}, {b, disk(1000, 50)}},
       c,
       "tempdir: using " + c + " (40.0% full); skipped " + a + " (statfs: statfs a: broken), " + b + " (95.0% full)"},
      {"all near full: most free bytes, the earlier on a tie",
       {{a, disk(1000, 50)}, {b, disk(10000, 500)}, {c, disk(100000, 500)}},
       b,
       "tempdir: using " + b + " (all candidates near full, most free space wins); skipped " + a + " (95.0% full), " +
           b + " (95.0% full), " + c + " (99.5% full)"},
      // Read one after the other while something writes: the later
      // reading of the same file system says more is free.
      {"all near full on one file system: the first of it",
       {{a, diskOf(7, 1000, 50)}, {b, diskOf(7, 1000, 60)}, {c, diskOf(8, 1000, 40)}},
       a,
       "tempdir: using " + a + " (all candidates near full, most free space wins); skipped " + a + " (95.0% full), " +
           b + " (94.0% full), " + c + " (96.0% full)"},
      {"none usable: the first private one, never its shared parent",
       {{a, tmpfs()}, {b, tmpfs()}, {c, Error("gone")}},
       a,
       "tempdir: using " + a + " (no candidate usable, falling back); skipped " + a + " (tmpfs), " + b + " (tmpfs), " +
           c + " (statfs: gone)"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    platform::base::testing::LogCapture logs;
    const auto src = fakeSources(cs.readings);
    EXPECT_EQ(chooseTempDir(src, abc), cs.want);
    EXPECT_THAT(logs.lines(), ElementsAre(cs.line));
    // The same readings again: the same answer, and no second line.
    EXPECT_EQ(chooseTempDir(src, abc), cs.want);
    // The second call builds the same line as the first, so the count stays at 1.
    EXPECT_EQ(logs.lines().size(), 1u);
    // The three paths are shared by all cases, so a directory may be left from an earlier one.
    // This checks the state of the winner, also when it is the fallback, not that this case
    // created it.
    EXPECT_EQ(modeOf(cs.want), S_IFDIR | 0700);
  }
}

TEST(ChooseTempDir, UsesOnlyDirectoriesOfTheAgentsOwn) {
  ScratchDir tmp;
  const std::string good = tmp.path() + "/good";
  const std::string target = tmp.path() + "/target";
  const std::string link = tmp.path() + "/link";
  const std::string loose = tmp.path() + "/loose";
  // The target itself is private and owned by the test's user, so the link alone can be the reason
  // for the refusal.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
  // The umask can take bits away from mkdir's mode but does not affect chmod, so the loose mode is
  // set in a second step.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);

  platform::base::testing::LogCapture logs;
  // A link to a directory is not used; an own directory open to others is
  // tightened and used.
  EXPECT_EQ(chooseTempDir(fakeSources({}), {{link, true}, {loose, true}, {good, true}}), loose);
  EXPECT_THAT(logs.lines(),
              ElementsAre("tempdir: using " + loose + " (40.0% full); skipped " + link + " (no usable private dir)"));
  EXPECT_EQ(modeOf(loose), S_IFDIR | 0700);
  // Linux reports mode 0777 for a symbolic link, so this shows that the link is still there as a
  // link.
  EXPECT_EQ(modeOf(link), S_IFLNK | 0777);

  // Giving a directory to another user needs root, so this part is left out in ordinary runs.
  if (::geteuid() == 0) {
    const std::string foreign = tmp.path() + "/foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(chooseTempDir(fakeSources({}), {{foreign, true}, {good, true}}), good);
    // The capture already holds the line of the first choice, so the newest one is compared.
    EXPECT_EQ(logs.lines().back(),
              "tempdir: using " + good + " (40.0% full); skipped " + foreign + " (no usable private dir)");
  }
}

TEST(EffectiveTempDir, OverridesWinUncheckedElseTheUsersOwnDirectory) {
  ScratchDir tmp;
  const std::string own = tmp.path() + "/pellomar-agent-" + std::to_string(::geteuid());
  const std::string scratch = tmp.path() + "/data/scratch", work = tmp.path() + "/srv/work";
  // The first case has blanks and a tab around the value, which must be trimmed. The second sets
  // both variables, and PELLOMAR_AGENT_WORK_DIR wins. In the third the value is empty once
  // trimmed, so the choice falls to the candidates, the first of them below TMPDIR.
  struct Case {
    link::testing::EnvTable env;
    std::string want;
    std::string line;
  } cases[] = {
      {{{"WORK_DIR", " " + scratch + " \t"}, {"TMPDIR", tmp.path()}},
       scratch,
       "tempdir: using " + scratch + " (operator override WORK_DIR)"},
      {{{"WORK_DIR", scratch}, {"PELLOMAR_AGENT_WORK_DIR", work}},
       work,
       "tempdir: using " + work + " (operator override PELLOMAR_AGENT_WORK_DIR)"},
      {{{"PELLOMAR_AGENT_WORK_DIR", "  "}, {"TMPDIR", tmp.path()}}, own, "tempdir: using " + own + " (40.0% full)"},
  };
  for (const auto& c : cases) {
    platform::base::testing::LogCapture logs;
    // Even on tmpfs and full, an override is used as it stands.
    EXPECT_EQ(effectiveTempDir(fakeSources({{scratch, tmpfs()}, {work, disk(10, 0)}}, c.env)), c.want);
    EXPECT_THAT(logs.lines(), ElementsAre(c.line));
  }
  EXPECT_EQ(modeOf(own), S_IFDIR | 0700);
  // Looks at the parents of the two overrides, so even a partly created path would be noticed.
  EXPECT_EQ(modeOf(tmp.path() + "/data"), 0u) << "an override is never created";
  EXPECT_EQ(modeOf(tmp.path() + "/srv"), 0u) << "an override is never created";
}

TEST(IsTmpfsPath, NeedsAReadingThatNamesTmpfs) {
  ScratchDir tmp;
  // The overload without sources reads the real file system, where statfs fails for this path.
  EXPECT_FALSE(isTmpfsPath(tmp.path() + "/missing"));
  // These paths need not exist, because the staged readings answer for them. A failed reading
  // counts as not tmpfs.
  const auto src = fakeSources({{"/ram", tmpfs()}, {"/bad", Error("nope")}});
  EXPECT_TRUE(isTmpfsPath(src, "/ram"));
  EXPECT_FALSE(isTmpfsPath(src, "/bad"));
  EXPECT_FALSE(isTmpfsPath(src, "/disk"));
}

}  // namespace
}  // namespace pellomar::agent::workdir
