/*
 * Checks the instance key, the lock paths and the locking itself, the last on real files under a
 * scratch directory. Options come from config(), and TMPDIR is passed through a lookup table
 * instead of being set in the process. One process can play both holders, because flock treats two
 * separate open() calls on a file as rivals.
 */
#include "cmd/agent/daemon/lock.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/agent/daemon/daemon_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::agent::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::lookup;
using testing::ScratchDir;

link::Config config(std::string server, std::string machineID, std::string apiKey) {
  link::Config c;
  c.ServerURL = std::move(server);
  c.MachineID = std::move(machineID);
  c.APIKey = std::move(apiKey);
  return c;
}

TEST(InstanceKey, NamesServerAndMachineOrKey) {
  const auto c1 = config("https://c", "", "key");
  // The explicit length of 13 (9 for the URL, 1 for the zero byte, 3 for the key) keeps the string
  // from ending at the embedded zero.
  EXPECT_EQ(instanceKey(c1), platform::crypto::sha256_hex(std::string("https://c\0key", 13)).substr(0, 16));
  // The machine-id option, as given, replaces the key.
  EXPECT_EQ(instanceKey(config("https://c", " m ", "key")),
            platform::crypto::sha256_hex(std::string("https://c\0 m ", 13)).substr(0, 16));
  // Changing one input at a time, first the server and then the machine id, must change the key.
  EXPECT_NE(instanceKey(c1), instanceKey(config("https://d", "", "key")));
  EXPECT_NE(instanceKey(c1), instanceKey(config("https://c", "m", "key")));
}

TEST(LockPaths, LiveInThePrivateDirectoryUnlessGiven) {
  const auto env = lookup({{"TMPDIR", "/var/scratch"}});
  const std::string dir = "/var/scratch/pellomar-agent-" + std::to_string(::geteuid());
  auto c = config("https://c", "", "key");
  EXPECT_EQ(lockDirectory(env), dir);
  EXPECT_EQ(lockDirectory(lookup({})), "/tmp/pellomar-agent-" + std::to_string(::geteuid()));
  EXPECT_EQ(daemonLockFile(c, env), dir + "/pellomar-agent-heartbeat-" + instanceKey(c) + ".lock");
  EXPECT_EQ(backupLockFile(c, env), dir + "/pellomar-agent-backup-" + instanceKey(c) + ".lock");
  // The leading space must survive: only a wholly blank option is replaced, and a given path is
  // not trimmed. The backup path ignores the option.
  c.LockFile = " /run/agent.lock";
  EXPECT_EQ(daemonLockFile(c, env), " /run/agent.lock");
  EXPECT_EQ(backupLockFile(c, env), dir + "/pellomar-agent-backup-" + instanceKey(c) + ".lock");
  c.LockFile = "  ";
  EXPECT_EQ(daemonLockFile(c, env), dir + "/pellomar-agent-heartbeat-" + instanceKey(c) + ".lock");
}

TEST(Locks, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  ScratchDir tmp;
  const auto env = lookup({{"TMPDIR", tmp.path()}});
  const auto c = config("https://c", "", "key");
  auto first = acquireDaemonLock(c, env);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->held());
  auto second = acquireDaemonLock(c, env);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), daemonLockFile(c, env) + " is held (another agent instance)");
  // Another instance key, another lock; the backup lock is separate.
  EXPECT_TRUE(acquireDaemonLock(config("https://c", "m2", "key"), env)->held());
  // The temporary result unlocks at the end of this statement, so only the first lock stays held
  // here.
  EXPECT_TRUE(acquireBackupLock(c, env)->held());

  first->release();
  auto third = acquireDaemonLock(c, env);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());

  // The directory is the user's own; the file stays after release.
  struct stat st {};
  ASSERT_EQ(::stat(lockDirectory(env).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  third->release();
  EXPECT_EQ(::access(daemonLockFile(c, env).c_str(), F_OK), 0);
}

TEST(Locks, LinksAndForeignDirectoriesMeanNoGuard) {
  ScratchDir tmp;
  const auto env = lookup({{"TMPDIR", tmp.path()}});
  auto c = config("https://c", "", "key");
  const std::string target = tmp.path() + "/elsewhere";

  // A lock path that is a symbolic link is never followed.
  c.LockFile = tmp.path() + "/link.lock";
  // The target does not exist yet, so an open that followed the link would create it through
  // O_CREAT, and the access check after the block would find it.
  ASSERT_EQ(::symlink(target.c_str(), c.LockFile.c_str()), 0);
  {
    platform::base::testing::LogCapture logs;
    auto lock = acquireDaemonLock(c, env);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->held());
    EXPECT_THAT(logs.lines(),
                ElementsAre("warning: could not open instance lock at " + c.LockFile + ": open " + c.LockFile +
                            ": refusing to follow a symbolic link (skipping overlap guard)"));
  }
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  // A lock directory that is a link, or another user's, is not used.
  const std::string dir = lockDirectory(env);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The target is a 0700 directory of the same user, so being a link is the only ground for
  // refusal.
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  {
    platform::base::testing::LogCapture logs;
    // The backup lock is used because c.LockFile is still set, and the daemon lock would go
    // straight to that path without checking the directory.
    auto lock = acquireBackupLock(c, env);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->held());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr(dir + " is a symbolic link (skipping overlap guard)"));
  }
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  // Giving a directory to another uid takes root, so other users skip this part.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
    platform::base::testing::LogCapture logs;
    EXPECT_FALSE(acquireBackupLock(c, env)->held());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("is owned by uid 12345"));
  }
}

}  // namespace
}  // namespace pellomar::agent::daemon
