/*
 * Checks where an agent keeps its state and key, how a key survives a change of console URL, and
 * how archive supervisors start and stop their background work. The directory tests compare paths
 * with a hash computed here and run agentKeyFilePath against real files in a scratch directory.
 * The key file tests reopen the same path to prove that a change reached the disk, not just the
 * object. The supervisor tests run a fake archiver in the background, so they poll for its effects
 * instead of expecting them at once.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/link/agent_key_file.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/instance_dir.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::agent::link {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

using testing::lookup;
using testing::ScratchDir;

// Works out the directory name apart from the code under test: the first 16 hex digits of SHA-256
// over server, zero byte and id. The zero byte keeps the two parts distinct, so "ab" with "c" and
// "a" with "bc" hash differently.
std::string queueKey(std::string_view server, std::string_view id) {
  std::string m(server);
  m.push_back('\0');
  m += id;
  return platform::crypto::sha256_hex(m).substr(0, 16);
}

TEST(BackupCompletionQueueDir, OneDirectoryPerConsoleAndMachine) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string machineID;
    std::string want;  // empty: an error
  };
  const std::string byMachine = queueKey("https://c", "m1");
  const std::string byKey = queueKey("https://c", "api-key");
  // The first case trims the variable to "/var/q/" and then drops the trailing slash, so the path
  // has no double one. The third has no machine id, so the API key is hashed in its place. In the
  // last, a blank variable counts as unset, and with no cache or home directory to fall back on
  // the result is an error.
  const Case cases[] = {
      {{{"PELLOMAR_COMPLETION_QUEUE_DIR", "  /var/q/  "}, {"HOME", "/home/a"}}, "m1", "/var/q/" + byMachine},
      {{{"XDG_CACHE_HOME", "/cache"}, {"HOME", "/home/a"}},
       "m1",
       "/cache/pellomar-agent/backup-completions/" + byMachine},
      {{{"HOME", "/home/a"}}, "", "/home/a/.cache/pellomar-agent/backup-completions/" + byKey},
      {{{"PELLOMAR_COMPLETION_QUEUE_DIR", " "}}, "m1", ""},
  };
  for (const auto& c : cases) {
    auto dir = backupCompletionQueueDir(lookup(c.env), "https://c", c.machineID, "api-key");
    if (c.want.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(*dir, c.want);
    }
  }
  EXPECT_NE(queueKey("https://c", "m1"), queueKey("https://d", "m1"));
}

// With no API key set, agentKeyFilePath returns the path before it looks for an earlier instance
// or writes a record, so "/q" need not exist. The variable is read first and wins over the
// directory.
TEST(AgentKeyFilePath, TheVariableOrTheInstanceDirectory) {
  AgentClient a;
  a.cfg.ServerURL = "https://c";
  a.machineID = "m1";
  auto p = agentKeyFilePath(a, lookup({{"PELLOMAR_COMPLETION_QUEUE_DIR", "/q"}}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/q/" + queueKey("https://c", "m1") + "/agent.key");
  p = agentKeyFilePath(a, lookup({{"PELLOMAR_COMPLETION_QUEUE_DIR", "/q"}, {"PELLOMAR_AGENT_KEY_FILE", " /k/key "}}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/k/key");
}

// The steps share one queue directory and each starts from what the one before left there, so
// their order matters.
TEST(AgentKeyFilePath, TheKeyFollowsTheConsoleToANewURLAndNowhereElse) {
  ScratchDir tmp;
  const std::string q = tmp.path() + "/q";
  const auto env = lookup({{"PELLOMAR_COMPLETION_QUEUE_DIR", q}});
  // The installation goes in as the API key, whose digest the instance record carries. As each
  // agent here has a machine id, that key has no part in the directory name.
  auto agentAt = [](std::string url, std::string machine, std::string installation) {
    auto a = std::make_unique<AgentClient>();
    a->cfg.ServerURL = std::move(url);
    a->machineID = std::move(machine);
    a->cfg.APIKey = std::move(installation);
    return a;
  };
  auto dirOf = [&](std::string_view url, std::string_view machine) { return q + "/" + queueKey(url, machine); };
  // A failed open yields a text that no expectation matches, so it can't pass for the empty key of
  // a directory without one.
  auto keyAt = [](const std::string& path) {
    auto k = AgentKeyFile::open(path);
    EXPECT_TRUE(k.ok()) << k.error().message();
    return k.ok() ? (*k)->current() : std::string("(unreadable)");
  };
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // What an agent older than the record left: its key and a queued report.
  const std::string first = dirOf("http://host:8080", "m1");
  write(first + "/agent.key", "plm-agent-first\n");
  write(first + "/r1.json", "{\"backup_id\":\"b1\"}");
  // A subdirectory, to show that takeOver moves directories whole as well as plain files.
  write(first + "/claims/j1.json", "{\"job_id\":\"j1\"}");
  auto a = agentAt("http://host:8080", "m1", "install-key");
  // This start finds a key and so takes nothing over, but it writes the "instance" record. Without
  // that record earlierInstance would skip this directory and the move below would find no key.
  auto path = agentKeyFilePath(*a, env);
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, first + "/agent.key");
  EXPECT_EQ(keyAt(*path), "plm-agent-first");

  // The console moves: the key and the report follow, once; the old
  // directory is gone.
  base::testing::LogCapture logs;
  auto moved = agentAt("https://host", "m1", "install-key");
  path = agentKeyFilePath(*moved, env);
  ASSERT_TRUE(path.ok()) << path.error().message();
  const std::string second = dirOf("https://host", "m1");
  EXPECT_EQ(*path, second + "/agent.key");
  EXPECT_EQ(keyAt(*path), "plm-agent-first");
  EXPECT_EQ(read(second + "/r1.json"), "{\"backup_id\":\"b1\"}");
  EXPECT_EQ(read(second + "/claims/j1.json"), "{\"job_id\":\"j1\"}");
  // Once the key, the report and the claims have moved, only the "instance" record is left.
  // takeOver doesn't count that as remaining state, so it unlinks the record and removes the
  // directory.
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_THAT(logs.lines(),
              Contains(StartsWith("agent key: taken over from this agent's instance for http://host:8080 (the console "
                                  "is now at https://host)")));
  struct stat st {};
  ASSERT_EQ(::stat((second + "/agent.key").c_str(), &st), 0);
  // The key was written through a plain ofstream, with whatever mode the umask allowed; the chmod
  // in takeOver narrows it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((second + "/instance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(read(second + "/instance"), ::testing::Not(::testing::HasSubstr("install-key")));
  // A second start changes nothing.
  path = agentKeyFilePath(*moved, env);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(keyAt(*path), "plm-agent-first");

  // Neither another installation nor another machine takes it.
  struct Stranger {
    std::string name, url, machine, installation;
  } strangers[] = {
      {"a console elsewhere", "https://other:8443", "m1", "other-install-key"},
      {"another machine", "https://host:9443", "m2", "install-key"},
  };
  // Each stranger has a new URL and no key, so it does search for an earlier instance. The first
  // fails on the installation digest, the second on the machine id.
  for (const auto& c : strangers) {
    auto other = agentAt(c.url, c.machine, c.installation);
    auto p = agentKeyFilePath(*other, env);
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(keyAt(*p), "") << c.name;
    EXPECT_EQ(keyAt(second + "/agent.key"), "plm-agent-first") << c.name;
  }

  // A directory the moved console already made, with an empty key file and
  // a report of its own: the key comes over, its own report stays, and the
  // old directory keeps what it could not hand over.
  const std::string third = dirOf("https://host:9000", "m1");
  // The existing name makes moveNoReplace report false. takeOver then sees that the file holds no
  // key and renames the old key over it.
  write(third + "/agent.key", "");
  write(third + "/r1.json", "{\"backup_id\":\"b1\",\"status\":\"success\"}");
  write(second + "/r2.json", "{\"backup_id\":\"b2\"}");
  path = agentKeyFilePath(*agentAt("https://host:9000", "m1", "install-key"), env);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(keyAt(*path), "plm-agent-first");
  EXPECT_EQ(read(third + "/r1.json"), "{\"backup_id\":\"b1\",\"status\":\"success\"}");
  EXPECT_EQ(read(third + "/r2.json"), "{\"backup_id\":\"b2\"}");
  EXPECT_FALSE(std::filesystem::exists(second + "/agent.key"));
  // The r1.json in the new directory blocks the move of this one, so it stays, and the old
  // directory with it.
  EXPECT_EQ(read(second + "/r1.json"), "{\"backup_id\":\"b1\"}");

  // A directory with a key of its own keeps it; the moved key stays put.
  const std::string own = dirOf("https://host:7443", "m1");
  // agentKeyFilePath searches for an earlier instance only when its own key is missing or empty,
  // so this key ends the matter.
  write(own + "/agent.key", "plm-agent-own\n");
  path = agentKeyFilePath(*agentAt("https://host:7443", "m1", "install-key"), env);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(keyAt(*path), "plm-agent-own");
  EXPECT_EQ(keyAt(third + "/agent.key"), "plm-agent-first");
}

TEST(AgentKeyFile, KeepsTheKeyDurablyAndPrivately) {
  ScratchDir tmp;
  const std::string path = tmp.path() + "/state/inst/agent.key";
  auto keys = AgentKeyFile::open(path);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ((*keys)->current(), "");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() + "/state/inst").c_str(), &st), 0);
  // No bit for group or others may be set on the directory that open made.
  EXPECT_EQ(st.st_mode & 077, 0u);

  ASSERT_TRUE((*keys)->store("plm-agent-0123").ok());
  EXPECT_EQ((*keys)->current(), "plm-agent-0123");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later run finds it.
  auto again = AgentKeyFile::open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->current(), "plm-agent-0123");

  // Forgotten only as the key in force, and then for later runs too.
  auto other = (*again)->forget("plm-agent-9999");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
  EXPECT_EQ((*again)->current(), "plm-agent-0123");
  auto forgot = (*again)->forget("plm-agent-0123");
  ASSERT_TRUE(forgot.ok()) << forgot.error().message();
  EXPECT_TRUE(*forgot);
  EXPECT_EQ((*again)->current(), "");
  auto after = AgentKeyFile::open(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->current(), "");
  // Forgetting leaves the file in place without a key. heldKey reads such a file as no key, so the
  // directory could still take one over.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*after)->store("plm-agent-4567").ok());
  auto stored = AgentKeyFile::open(path);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)->current(), "plm-agent-4567");
}

TEST(AgentKeyFile, AnUnusableStateIsAnError) {
  ScratchDir tmp;
  const std::string file = tmp.path() + "/file";
  std::ofstream(file) << "x";
  auto underFile = AgentKeyFile::open(file + "/agent.key");
  ASSERT_FALSE(underFile.ok());
  EXPECT_THAT(underFile.error().message(), StartsWith("mkdir " + file));

  // A key file that is there but cannot be read is not taken for "none".
  const std::string dirAsKey = tmp.path() + "/key-dir";
  // A directory in the key's place can't be read as a file even by root, which a mode without read
  // bits would not ensure.
  ASSERT_EQ(::mkdir(dirAsKey.c_str(), 0700), 0);
  EXPECT_FALSE(AgentKeyFile::open(dirAsKey).ok());

  // A failed store keeps the key in force.
  auto keys = AgentKeyFile::open(tmp.path() + "/gone/agent.key");
  ASSERT_TRUE(keys.ok());
  // open made this directory; removing it leaves store nowhere to write.
  std::filesystem::remove_all(tmp.path() + "/gone");
  EXPECT_FALSE((*keys)->store("plm-agent-1").ok());
  EXPECT_EQ((*keys)->current(), "");
}

// An archiver that runs until it is stopped, or fails when told.
struct FakeArchiver {
  // Atomic because the archiver raises it in the background while the test polls it.
  std::atomic<int> runs{0};
  std::string lastID;
  std::mutex mu;
  // The returned function holds a pointer to this object, so the archiver must outlive the
  // supervisor that runs it. The tests declare it first, and it is destroyed last.
  ArchiverFn fn(std::optional<std::string> failWith = std::nullopt) {
    return [this, failWith](const Context& ctx, const std::string& id) -> Status {
      {
        std::lock_guard lock(mu);
        lastID = id;
      }
      ++runs;
      if (failWith) return Error(*failWith);
      while (!ctx.done()) ctx.sleep_for(base::seconds(10));
      return {};
    };
  }
};

// Polls a condition that a background task makes true; the bound is for
// liveness only.
template <class F>
bool eventually(F f) {
  // 3000 rounds of 10 ms give about 30 seconds. The call after the loop still counts a change made
  // during the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(ArchiveSupervisor, StartsOnceStopsAndRetargets) {
  FakeArchiver archiver;
  // Counts calls of the supervisor's third argument: none for a stop while idle, one for the
  // change of database, one more for the final stop.
  std::atomic<int> slotDrops{0};
  auto [ctx, cancel] = Context::background().with_cancel();
  walArchiveSupervisor wal(ctx, archiver.fn(), [&] { ++slotDrops; });

  wal.stop();  // not running: nothing, and no slot dropped
  EXPECT_EQ(slotDrops, 0);
  wal.start("db-1");
  EXPECT_TRUE(wal.isRunning());
  wal.start("db-2");  // already running: nothing
  // Polled, since isRunning may be true before the archiver's body has counted its run.
  EXPECT_TRUE(eventually([&] { return archiver.runs == 1; }));
  EXPECT_EQ(wal.databaseID(), "db-1");

  wal.retarget("db-1");  // same database: nothing
  EXPECT_EQ(archiver.runs, 1);
  {
    platform::base::testing::LogCapture logs;
    wal.retarget("db-2");
    EXPECT_THAT(logs.lines(), Contains("wal-archive: PITR target changed db-1 → db-2, restarting archiver"));
  }
  EXPECT_TRUE(eventually([&] { return archiver.runs == 2; }));
  EXPECT_EQ(wal.databaseID(), "db-2");
  // Read without polling, so the drop must come before the second run is counted.
  EXPECT_EQ(slotDrops, 1);

  wal.stop();
  EXPECT_TRUE(eventually([&] { return !wal.isRunning(); }));
  EXPECT_EQ(slotDrops, 2);
  // The archiver returns an OK status when its context ends, so a requested stop leaves no error.
  EXPECT_EQ(wal.lastError(), "");

  // The process context ends a running archiver too.
  wal.start("db-3");
  cancel();
  EXPECT_TRUE(eventually([&] { return !wal.isRunning(); }));
}

TEST(ArchiveSupervisor, AFailedArchiverLeavesItsErrorAndStops) {
  FakeArchiver archiver;
  mysqlBinlogSupervisor binlog(Context::background(), archiver.fn("binlog stream ended"));
  platform::base::testing::LogCapture logs;
  // An older error is set first, to show that the archiver's own failure takes its place.
  binlog.setLastError("earlier");
  binlog.start("db-9");
  EXPECT_TRUE(eventually([&] { return !binlog.isRunning(); }));
  EXPECT_EQ(binlog.lastError(), "binlog stream ended");
  // Checked as soon as isRunning turns false, so the line must be logged before that.
  EXPECT_THAT(logs.lines(), Contains("mysql-binlog-archive: STOPPED with fatal condition: binlog stream ended"));

  // Without an archiver the supervisor stays idle and says why.
  walArchiveSupervisor none(Context::background(), ArchiverFn{});
  none.start("db-1");
  EXPECT_TRUE(eventually([&] { return !none.isRunning(); }));
  EXPECT_EQ(none.lastError(), "archiver not available in this build");
}

}  // namespace
}  // namespace pellomar::agent::link
