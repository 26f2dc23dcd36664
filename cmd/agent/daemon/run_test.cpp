/*
 * Runs runAgent as a whole, from the locks through first contact and registration to the end of
 * the run, with a real AgentClient and real lock files in a scratch directory. Runtime's hooks
 * carry the test in: makeOperations puts a Recorder in place of most of the work, so the tests
 * compare the order of its calls, the log lines and the exit status. One-shot runs and start-up
 * errors run on the test's own thread. The loop tests put runAgent on a second thread with a fake
 * clock, and take turns with it: move the clock, wait until the loop waits again, then look.
 */
#include "cmd/agent/daemon/run.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "cmd/agent/daemon/daemon_testing.hpp"
#include "cmd/agent/daemon/lock.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::agent::daemon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EnvTable;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::lookup;
using ::testing::Not;
using testing::ScratchDir;

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Records every operation the frame calls, in order; answers as told.
class Recorder {
 public:
  // Returns a copy, since in the loop tests the agent's thread may add calls while the test's
  // thread reads. The lock covers calls_ alone; the other fields are set before a run or while the
  // loop waits.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Clears only the calls and the first heartbeat's answer, back to success. The discovered list,
  // the registration answers, onFirstHeartbeat and sweepTag stay, so a test that runs twice has to
  // reset those itself where they matter.
  void reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    firstHeartbeat = {};
  }
  void note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }

  DatabaseList discovered;
  // The two ways a registration can go wrong: a name in notOwned gets a plain false, a name in
  // registerFails gets an error. The frame drops the first and keeps the second.
  std::set<std::string> notOwned, registerFails;
  Status firstHeartbeat;
  // What the first heartbeat's answer does to the agent.
  std::function<void(link::AgentClient&)> onFirstHeartbeat;
  // Returns the number of failed databases. It runs inside the cycle, on the agent's thread, so a
  // test can also use it to let time pass while the loop is busy.
  std::function<int(const Context&, const DatabaseList&)> backups = [](const Context&, const DatabaseList&) {
    return 0;
  };
  DatabaseList scheduled;
  // The tag the start-up sweep was given.
  std::optional<std::string> sweepTag;

  // Starts from the real operations and replaces entry after entry, so an entry not named here,
  // such as mergeDatabases or finishJobRunners, keeps its real behaviour. The replacements hold
  // pointers to this recorder and to the client, and must not be called after either is gone.
  Operations operations(link::AgentClient& a) {
    Operations ops = defaultOperations(a);
    ops.reapOrphanBasebackups = [this] {
      note("reap");
      return 2;
    };
    ops.sweepStaleScratch = [this](const std::string& ownTag) {
      sweepTag = ownTag;
      note("sweep");
      // Three leftovers of 3 * 1048576 / 2 = 1572864 bytes together, which the start-up line shows
      // as 1.5 MiB: a size that is not a whole number of MiB checks the rounding too.
      return ScratchSweep{3, 3 * 1048576 / 2};
    };
    ops.effectiveTempDir = [] { return std::string("/scratch"); };
    ops.warnIfRestoreBaseOnTmpfs = [this] { note("tmpfs-warning"); };
    ops.startUpgradeMonitorFromMarker = [this] { note("upgrade-monitor"); };
    ops.heartbeatWithRetry = [this, &a](const std::string& label, std::span<const Duration> delays) {
      // The number of delays is recorded with the label, so the expected "initial heartbeat 4"
      // pins the length of the retry schedule without waiting for it.
      note("heartbeatWithRetry " + label + " " + std::to_string(delays.size()));
      // Runs before the answer is returned, so what it changes in the client is in place when the
      // frame goes on after first contact.
      if (onFirstHeartbeat) onFirstHeartbeat(a);
      return firstHeartbeat;
    };
    ops.heartbeat = [this]() -> Status {
      note("heartbeat");
      // Fails every time: the loop has to log a warning and carry on with its other work, which
      // the loop tests check by the calls that follow.
      return Error("console said no");
    };
    ops.resumeAgent = [this] { note("resume"); };
    ops.backfillKeyHash = [this] { note("backfill"); };
    ops.reconcileBackupCompletions = [this] { note("reconcile"); };
    ops.discoverDatabasesWithRetry = [this](std::span<const Duration>) {
      note("discover");
      return discovered;
    };
    ops.registerDatabase = [this](const std::string& name, const std::string&, std::optional<int>,
                                  bool wal) -> Result<bool> {
      note("register " + name + (wal ? " wal" : ""));
      // The error is looked up before ownership, so a name in both sets would come back as an
      // error and be kept.
      if (registerFails.count(name)) return Error("HTTP 500");
      return notOwned.count(name) == 0;
    };
    ops.discoverFromCloud = [this]() -> Result<DatabaseList> {
      note("cloud");
      // With the console's list out of reach the frame must go on with the databases it has;
      // "backups 1" after "cloud" in the loop test shows that it does.
      return Error("offline");
    };
    ops.setKnownDatabases = [this](const DatabaseList& l) { note("known " + std::to_string(l.size())); };
    // Says yes whatever the list holds, so the MySQL polls can be expected even where only a
    // PostgreSQL database is discovered.
    ops.shouldPollMySQLPITR = [](const DatabaseList&) { return true; };
    ops.sweepVerifyDBs = [this](const Context&, const DatabaseList&) { note("sweep-verify"); };
    ops.runPendingDrill = [this](const Context&, const DatabaseList&) { note("drill"); };
    ops.runPendingBackupRequests = [this](const Context&, const DatabaseList&) { note("backup-requests"); };
    ops.pollPendingBasebackups = [this](const Context&, const DatabaseList&) { note("poll-basebackups"); };
    ops.runPendingBasebackup = [this](const Context&) { note("basebackup"); };
    ops.runPendingMySQLBasebackup = [this](const Context&) { note("mysql-basebackup"); };
    ops.runPendingRestore = [this](const Context&) { note("restore"); };
    ops.runPendingMySQLRestore = [this](const Context&) { note("mysql-restore"); };
    ops.runPendingRestoreToDB = [this](const Context&) { note("restore-to-db"); };
    ops.runBackups = [this](const Context& ctx, const DatabaseList& l) {
      note("backups " + std::to_string(l.size()));
      return backups(ctx, l);
    };
    ops.selectScheduledBackups = [this](const DatabaseList&, const RefreshFn&, int hour) {
      note("select-hour " + std::to_string(hour));
      return scheduled;
    };
    ops.dropWALSlot = [this](const Context&) { note("drop-slot"); };
    return ops;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives each test its own scratch directory and recorder. Runs within one test share both, so what
// one run leaves on disk is there for the next.
class RunAgentTest : public ::testing::Test {
 protected:
  // TMPDIR points into the scratch directory, and with it the lock files, so tests do not meet the
  // locks of an agent on the same machine or of each other.
  EnvTable env() const {
    return {{"TMPDIR", tmp_.path()},
            {"PELLOMAR_COMPLETION_QUEUE_DIR", tmp_.path() + "/queue"},
            {"PELLOMAR_KMS_PROVIDER", ""}};
  }
  // Settles the options through the real loadConfig, so arguments are parsed as in a real start.
  // Clock and process context keep their defaults here: without --once, a run that starts up well
  // would not return unless the caller supplies a context it can cancel.
  Runtime runtime(std::vector<std::string> args, EnvTable env) {
    auto e = lookup(env);
    Runtime rt;
    rt.options = link::loadConfig(args, e);
    EXPECT_EQ(rt.options.outcome, link::LoadedConfig::Outcome::Run) << rt.options.fatal;
    rt.env = e;
    rt.makeOperations = [this](link::AgentClient& a) { return rec_.operations(a); };
    return rt;
  }
  // The order matters: tests replace the API key as the first element and the server as the last,
  // so a new argument belongs between them.
  std::vector<std::string> baseArgs() const {
    return {"--api-key=k", "--encryption-key", kKeyHex, "--machine-id", "m-1", "--server=https://console.test"};
  }

  ScratchDir tmp_;
  Recorder rec_;
};

TEST_F(RunAgentTest, OneShotStartUpRunsItsStepsInOrder) {
  rec_.discovered = {{"app", "postgresql", std::nullopt}, {"other", "mysql", 3}, {"flaky", "mariadb", std::nullopt}};
  rec_.notOwned = {"other"};
  rec_.registerFails = {"flaky"};
  Runtime rt = runtime(
      [&] {
        auto a = baseArgs();
        a.insert(a.end(), {"--once", "--pitr-restore", "--discovery-include=app,flaky"});
        return a;
      }(),
      env());
  std::string runMode;
  rt.onClient = [&](link::AgentClient& a) { runMode = a.runMode; };
  platform::base::testing::LogCapture logs;
  // The status is 0 although registering "flaky" failed: a registration error is a warning, and
  // only failed backups count against a one-shot run.
  EXPECT_EQ(runAgent(rt), 0);
  EXPECT_EQ(runMode, "once");
  // Three databases are discovered and registered, but "known 2" and "backups 2" follow: "other"
  // belongs to another agent and is dropped, while "flaky", whose registration ended in an error,
  // is kept.
  EXPECT_THAT(
      rec_.calls(),
      ElementsAre("reap", "sweep", "tmpfs-warning", "upgrade-monitor", "heartbeatWithRetry initial heartbeat 4",
                  "backfill", "reconcile", "discover", "register app", "register other", "register flaky", "known 2",
                  "sweep-verify", "drill", "basebackup", "mysql-basebackup", "restore", "mysql-restore", "backups 2"));
  const auto lines = logs.lines();
  EXPECT_THAT(lines, IsSupersetOf({
                         "pellomar-agent 1.3.2 starting",
                         "  reaped 2 orphaned pg_basebackup process group(s) from a previous agent instance",
                         "  swept 3 stale scratch leftover(s) (1.5 MiB) from /scratch — a previous run crashed "
                         "mid-backup",
                         "  server:             https://console.test",
                         "  machine id:         m-1",
                         "  heartbeat interval: 1m0s",
                         "  backup interval:    1h0m0s",
                         "  native engine mode: off",
                         "  discovery include:  app,flaky",
                         "  dedup upload:       false",
                         "connected to https://console.test",
                         "discovered 3 databases",
                         "  - app (postgresql)",
                         "warning: could not register flaky: HTTP 500",
                         "skipping other: assigned to a different agent",
                         "--once: single cycle complete, exiting",
                     }));
  // The settings come in their order, right after the clean-up lines.
  auto pos = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  // A line that is missing gets the position past the end, so a missing first line fails the
  // comparison as well.
  EXPECT_LT(pos("  server:             https://console.test"), pos("  machine id:         m-1"));
  EXPECT_LT(pos("  dedup upload:       false"), pos("connected to https://console.test"));
  EXPECT_THAT(lines, Contains(HasSubstr("  lock file:          " + tmp_.path() + "/pellomar-agent-")));
}

TEST_F(RunAgentTest, OwnScratchIsSweptOnlyWhileEveryInstanceLockIsHeld) {
  auto a = baseArgs();
  a.push_back("--once");
  {
    // Alone: the one-shot run takes the daemon lock for the sweep as well.
    Runtime rt = runtime(a, env());
    std::string tag;
    rt.onClient = [&](link::AgentClient& c) { tag = c.scratchTag; };
    EXPECT_EQ(runAgent(rt), 0);
    // The tag names the instance whose scratch may go whatever its age. It is handed out only when
    // both locks are held, since only then can no live process of this instance be using those
    // files.
    EXPECT_EQ(tag, instanceKey(rt.options.config));
    EXPECT_EQ(rec_.sweepTag, std::optional<std::string>(tag));
  }
  rec_.reset();
  rec_.sweepTag.reset();
  {
    // Beside a daemon of the same instance: only stale leftovers go.
    Runtime rt = runtime(a, env());
    auto daemon = acquireDaemonLock(rt.options.config, rt.env);
    ASSERT_TRUE(daemon.ok() && daemon->held());
    EXPECT_EQ(runAgent(rt), 0);
    // An optional tells the two cases apart: an empty string means the sweep ran without a tag, no
    // value would mean it was not called at all.
    EXPECT_EQ(rec_.sweepTag, std::optional<std::string>(""));
    // The look left the daemon's lock alone, and the run let go of its own.
    EXPECT_TRUE(daemon->held());
    EXPECT_TRUE(acquireBackupLock(rt.options.config, rt.env).ok());
  }
}

TEST_F(RunAgentTest, OneShotWithFailuresEndsWithStatusOne) {
  rec_.discovered = {{"a", "postgres", std::nullopt}};
  rec_.backups = [](const Context&, const DatabaseList&) { return 1; };
  Runtime rt = runtime(
      [&] {
        auto a = baseArgs();
        a.push_back("--once");
        return a;
      }(),
      env());
  platform::base::testing::LogCapture logs;
  EXPECT_EQ(runAgent(rt), 1);
  EXPECT_THAT(logs.lines(), Contains("--once: backup cycle completed with 1 failure(s)"));
}

// Each run builds a new AgentClient, so a key seen by a later run must have been kept on disk by
// an earlier one.
TEST_F(RunAgentTest, TheConsolesKeyOutlivesAMoveOfTheConsole) {
  // The console issues its key at the first heartbeat; then it moves to
  // another address, and the agent is started again pointing there.
  auto runAt = [&](const std::string& server) {
    auto args = baseArgs();
    args.back() = "--server=" + server;
    args.push_back("--once");
    Runtime rt = runtime(args, env());
    std::string held;
    rec_.onFirstHeartbeat = [&](link::AgentClient& a) {
      // Reads the key before storing one, so runAt returns what the run started with: empty the
      // first time, the issued key from then on.
      held = a.agentKey ? a.agentKey->current() : "(no key store)";
      if (held.empty()) ASSERT_TRUE(a.agentKey->store("plm-agent-issued").ok());
    };
    EXPECT_EQ(runAgent(rt), 0);
    rec_.reset();
    return held;
  };
  EXPECT_EQ(runAt("https://console.test:8443"), "");
  EXPECT_EQ(runAt("https://console.test"), "plm-agent-issued");
  EXPECT_EQ(runAt("https://console.test:9443"), "plm-agent-issued");
  // Another installation, at an address of its own, never sees it.
  auto args = baseArgs();
  // Here the API key changes along with the address; in the runs above only the address did.
  args[0] = "--api-key=another-installation";
  args.back() = "--server=https://elsewhere.test";
  args.push_back("--once");
  Runtime rt = runtime(args, env());
  // A value the key store does not return, so a callback that was never called cannot pass for an
  // empty key.
  std::string held = "(not run)";
  rec_.onFirstHeartbeat = [&](link::AgentClient& a) { held = a.agentKey->current(); };
  EXPECT_EQ(runAgent(rt), 0);
  EXPECT_EQ(held, "");
}

// Each case must end start-up with status 1, its message as the last log line, and before
// discovery. The runs are in daemon mode, so a case that stopped being fatal would enter the main
// loop and hang instead of failing.
TEST_F(RunAgentTest, FatalStartUpConditions) {
  struct Case {
    const char* name;
    std::vector<std::string> extraArgs;
    EnvTable extraEnv;
    std::function<void(Recorder&)> arrange;
    std::string fatal;  // a prefix of the last line
  };
  const std::string keyDirBlocker = tmp_.path() + "/not-a-dir";
  // A regular file where a directory is needed makes the mkdir fail. If creat itself fails it
  // returns -1, and close(-1) is not 0, so the assertion catches that too.
  ASSERT_EQ(::close(::creat(keyDirBlocker.c_str(), 0600)), 0);
  const Case cases[] = {
      {"unknown key provider",
       {},
       {{"PELLOMAR_KMS_PROVIDER", " Vault "}},
       nullptr,
       "kms: unknown PELLOMAR_KMS_PROVIDER \"vault\" (want local or aws)"},
      {"an AWS key provider without a region",
       {},
       {{"PELLOMAR_KMS_PROVIDER", "aws"}, {"PELLOMAR_KMS_REGION", ""}},
       nullptr,
       "kms: kms/aws: kms/aws: region is required"},
      {"uploads without a key",
       {"--encryption-key="},
       {},
       nullptr,
       "encryption key required for upload mode.\n  Set PELLOMAR_ENCRYPTION_KEY"},
      {"an agent key directory that cannot be made",
       {},
       {{"PELLOMAR_AGENT_KEY_FILE", keyDirBlocker + "/agent.key"}},
       nullptr,
       "agent key file " + keyDirBlocker + "/agent.key: mkdir " + keyDirBlocker},
      {"the console never answers",
       {},
       {},
       [](Recorder& r) { r.firstHeartbeat = Error("initial heartbeat: connection refused (exhausted 4 retries)"); },
       "initial heartbeat failed: initial heartbeat: connection refused (exhausted 4 retries)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.reset();
    // Comes after the reset, which would otherwise wipe the heartbeat error just arranged.
    if (c.arrange) c.arrange(rec_);
    EnvTable e = env();
    for (const auto& [k, v] : c.extraEnv) e[k] = v;
    auto args = baseArgs();
    // Appended after the base arguments, so that a repeated option overrides the earlier one:
    // "--encryption-key=" takes away the key baseArgs gave.
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    Runtime rt = runtime(args, e);
    platform::base::testing::LogCapture logs;
    EXPECT_EQ(runAgent(rt), 1);
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_THAT(logs.lines().back(), ::testing::StartsWith(c.fatal));
    EXPECT_THAT(rec_.calls(), Not(Contains("discover")));
  }
  // Uploads off need no key.
  rec_.reset();
  // Relies on the reset just before, which cleared the heartbeat error the last case left; with it
  // this run would end with status 1.
  Runtime rt = runtime({"--api-key=k", "--upload=false", "--once"}, env());
  EXPECT_EQ(runAgent(rt), 0);
}

TEST_F(RunAgentTest, HeldLocksStopASecondInstance) {
  const EnvTable e = env();
  Runtime daemonRt = runtime(baseArgs(), e);
  auto held = acquireDaemonLock(daemonRt.options.config, lookup(e));
  ASSERT_TRUE(held.ok() && held->held());
  {
    platform::base::testing::LogCapture logs;
    EXPECT_EQ(runAgent(daemonRt), 1);
    // The whole log is this one line: the daemon lock is taken before the start-up messages and
    // before any operation.
    EXPECT_THAT(logs.lines(),
                ElementsAre("another pellomar-agent daemon is running: " +
                            daemonLockFile(daemonRt.options.config, lookup(e)) + " is held (another agent instance)"));
  }
  // The one-shot run takes only the backup lock.
  auto backup = acquireBackupLock(daemonRt.options.config, lookup(e));
  ASSERT_TRUE(backup.ok() && backup->held());
  Runtime onceRt = runtime(
      [&] {
        auto a = baseArgs();
        a.push_back("--once");
        return a;
      }(),
      e);
  platform::base::testing::LogCapture logs;
  EXPECT_EQ(runAgent(onceRt), 1);
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("another pellomar-agent backup is running: ")));
  // Covers both refused runs, as the recorder was not reset between them. Reaping or sweeping
  // without the lock could hit the work of the instance that holds it.
  EXPECT_TRUE(rec_.calls().empty());
}

// The loop on a fake clock: each step of the test moves the clock and waits
// until the loop waits again, so nothing depends on real time.
class LoopTest : public RunAgentTest {
 protected:
  // Runs the agent on its own thread and returns once the loop waits for the first time, with
  // start-up and the first cycle done. The thread uses rt by reference, so rt must outlive it, and
  // a test has to call stop() before it returns, because destroying a joinable thread ends the
  // process.
  void start(Runtime& rt) {
    rt.clock = &clock_;
    auto [ctx, cancel] = Context::background().with_cancel();
    cancel_ = cancel;
    rt.processContext = ctx;
    thread_ = std::thread([this, &rt] { status_ = runAgent(rt); });
    awaitIdle();
  }
  void awaitIdle() { ASSERT_TRUE(clock_.await_waiters(1, base::seconds(60))); }
  // The loop leaves its wait, handles what fell due, and waits again.
  void advance(Duration d) {
    // The marker separates the calls of one step from those of the next; code that slices the
    // calls has to allow for it.
    rec_.note("-- " + base::duration_string(d));
    clock_.advance(d);
    awaitIdle();
  }
  int stop() {
    cancel_();
    thread_.join();
    // Read after the join, which is why status_ needs no lock.
    return status_;
  }

  FakeClock clock_{*platform::text::parse_rfc3339("2026-03-01T02:50:00Z")};
  Canceler cancel_;
  std::thread thread_;
  int status_ = -1;
};

TEST_F(LoopTest, EventsRunTheirWorkAndABusyLoopKeepsOnePendingTick) {
  rec_.discovered = {{"app", "postgresql", 4}};
  rec_.scheduled = {{"app", "postgresql", 4}};
  // The first cycle keeps the loop busy from 02:50 to 04:05.
  bool first = true;
  rec_.backups = [&](const Context&, const DatabaseList&) {
    // Called on the agent's thread in the middle of the cycle, so 75 minutes pass while the loop
    // is not waiting: 02:50 becomes 04:05.
    if (first) clock_.advance(base::kMinute * 75);
    first = false;
    return 0;
  };
  auto args = baseArgs();
  args.insert(args.end(), {"--backup-splay=0", "--restore-poll-interval=20m"});
  Runtime rt = runtime(args, env());
  platform::base::testing::LogCapture logs;
  start(rt);
  // Before the loop waits the first time: the set-up, the first cycle at
  // once (no splay), then what fell due meanwhile, each once and by its
  // due time: the heartbeat, the top of the hour with the hour it is
  // handled in, the restore poll, the backup tick.
  const auto calls = rec_.calls();
  const std::vector<std::string> afterStartUp(std::find(calls.begin(), calls.end(), "known 1") + 1, calls.end());
  // By due time: heartbeat 02:51, top of the hour 03:00, restore poll 03:10, backup tick 03:50.
  // The 75 missed heartbeats come as one, and the two hours passed give one selection, for hour 4,
  // in which the loop handles it.
  EXPECT_THAT(afterStartUp, ElementsAre("sweep-verify", "drill", "basebackup", "mysql-basebackup", "cloud", "resume",
                                        "backups 1", "heartbeat", "drill", "backup-requests", "poll-basebackups",
                                        "select-hour 4", "backups 1", "restore-to-db", "cloud", "drill",
                                        "backup-requests", "basebackup", "mysql-basebackup", "backups 1"));
  EXPECT_THAT(logs.lines(), IsSupersetOf({"warning: startup cloud refresh failed: offline",
                                          "warning: heartbeat failed: console said no",
                                          "scheduled backup: 1 database(s) with backup_schedule_hour=4"}));
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("backup splay"))));

  // 04:05 → 04:06: the next heartbeat on its grid.
  size_t seen = rec_.calls().size();
  advance(base::kMinute);
  auto after = [&](size_t n) {
    const auto all = rec_.calls();
    // Skips n earlier calls and one more, the marker advance() wrote first. With several steps the
    // later markers stay in the result, so those checks count calls instead of comparing the whole
    // list.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(n) + 1, all.end());
  };
  auto more = after(seen);
  EXPECT_THAT(more, ElementsAre("heartbeat", "drill", "backup-requests", "poll-basebackups"));

  // 04:06 → 05:00: heartbeats, restore polls, the backup tick of 04:50
  // and the top of the hour, whose selection is empty now.
  rec_.scheduled.clear();
  seen = rec_.calls().size();
  for (int i = 0; i < 54; ++i) advance(base::kMinute);
  more = after(seen);
  EXPECT_EQ(std::count(more.begin(), more.end(), "heartbeat"), 54);
  EXPECT_EQ(std::count(more.begin(), more.end(), "select-hour 5"), 1);
  // The polls keep their grid from 02:50: 04:10, 04:30 and 04:50 make three. Counted from 04:05,
  // when the late one was handled, there would be only two, at 04:25 and 04:45.
  EXPECT_EQ(std::count(more.begin(), more.end(), "restore-to-db"), 3);
  // Only the backup tick of 04:50. The selection at 05:00 is empty and must start no cycle; a tick
  // counted from 04:05 would not come before 05:05.
  EXPECT_EQ(std::count(more.begin(), more.end(), "backups 1"), 1);
  EXPECT_THAT(more, Contains("select-hour 5"));
  EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("backup_schedule_hour=5"))));

  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(logs.lines().back(), "shutting down");
  // Both locks are free again.
  auto e = lookup(env());
  EXPECT_TRUE(acquireDaemonLock(rt.options.config, e)->held());
  EXPECT_TRUE(acquireBackupLock(rt.options.config, e)->held());
}

TEST_F(LoopTest, DisabledBackupLoopKeepsHeartbeats) {
  rec_.discovered = {{"app", "postgresql", std::nullopt}};
  auto args = baseArgs();
  args.insert(args.end(), {"--backup-interval=0", "--upload=false", "--wal-archive"});
  Runtime rt = runtime(args, env());
  platform::base::testing::LogCapture logs;
  start(rt);
  EXPECT_THAT(logs.lines(), Contains("backup loop disabled (--backup-interval=0)"));
  for (int i = 0; i < 3; ++i) advance(base::kMinute);
  const auto calls = rec_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "heartbeat"), 3);
  // In the test above each heartbeat brings a drill and a backup-request poll. With these options
  // the heartbeats come alone, and start-up asks for no drill either.
  for (const char* none : {"resume", "backups 1", "drill", "restore-to-db", "select-hour 3"}) {
    EXPECT_THAT(calls, Not(Contains(none)));
  }
  EXPECT_EQ(stop(), 0);
  // No archiver ran, so no slot is dropped.
  EXPECT_THAT(rec_.calls(), Not(Contains("drop-slot")));
}

// The console's first answer has to win over the options: --database-id pins an archiver that
// start-up would otherwise launch after first contact.
TEST_F(LoopTest, ArchivingSwitchedOffByTheFirstAnswerIsNotStartedFromTheOptions) {
  rec_.discovered = {{"app", "postgresql", std::nullopt}};
  std::shared_ptr<link::walArchiveSupervisor> wal;
  rec_.onFirstHeartbeat = [&](link::AgentClient& a) {
    // Keeps a share of the supervisor, so the test can still ask it for its state from its own
    // thread once the loop waits.
    wal = a.walArchive;
    a.walArchive->switchOff();
  };
  auto args = baseArgs();
  args.insert(args.end(),
              {"--backup-interval=0", "--wal-archive", "--database-id=5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f"});
  Runtime rt = runtime(args, env());
  platform::base::testing::LogCapture logs;
  start(rt);
  EXPECT_THAT(logs.lines(), Contains("wal-archive: switched off on the console — not starting the pinned archiver"));
  ASSERT_NE(wal, nullptr);
  EXPECT_FALSE(wal->isRunning());
  EXPECT_EQ(stop(), 0);
  // The slot is dropped at shutdown only for an archiver that ran, and this one was never started.
  EXPECT_THAT(rec_.calls(), Not(Contains("drop-slot")));
}

}  // namespace
}  // namespace pellomar::agent::daemon
