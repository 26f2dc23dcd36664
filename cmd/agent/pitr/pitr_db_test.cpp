// The archive against the real protected cluster of the test services
// (max_slot_wal_keep_size bounded, the REPLICATION role pellomar_agent) and
// the archiving cluster, which keeps the unbounded default. Each test uses
// a slot of its own and drops it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/wal_archive.hpp"
#include "internal/pitr/lsn.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/support/pg_cluster.hpp"

namespace pellomar::agent::pitr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An unset variable reads as empty, so callers check with empty() and cannot tell unset from set
// to nothing.
std::string envOr(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// Six random bytes give twelve hex digits, enough to keep the slots and roles of runs that share a
// cluster apart.
std::string randomSuffix() {
  std::string b(6, '\0');
  EXPECT_TRUE(platform::crypto::system_random().fill(b.data(), b.size()).ok());
  return platform::text::hex_encode(b);
}

// A console that stores every segment it is sent and lists them.
class WALConsole {
 public:
  WALConsole() : server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  // Returns a copy taken under the lock, so a test can walk the list while uploads still arrive.
  std::vector<std::string> stored() {
    std::lock_guard l(mu_);
    return stored_;
  }
  int coldStarts() {
    std::lock_guard l(mu_);
    return coldStarts_;
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    (void)r.read_body(64 << 20);
    // Held until the response is written, so requests are handled one at a time and stored_ keeps
    // the order in which they were handled.
    std::lock_guard l(mu_);
    const std::string path = r.path();
    if (r.method() == "GET" && path == "/api/v1/agent/pitr/wal/segments") {
      // Two stored names A and B give [{"segment_name":"A"},{"segment_name":"B"}], and an empty
      // store gives [].
      std::string body = "[";
      for (size_t i = 0; i < stored_.size(); ++i) {
        body += (i ? "," : "") + std::string(R"({"segment_name":")") + stored_[i] + "\"}";
      }
      w.write_header(200);
      (void)w.write(body + "]");
      return;
    }
    if (r.method() == "PUT" && path.starts_with("/api/v1/agent/pitr/wal/")) {
      // The name is whatever follows the prefix in the path. A segment sent twice is listed twice.
      stored_.push_back(path.substr(std::string("/api/v1/agent/pitr/wal/").size()));
      w.write_header(201);
      (void)w.write("{}");
      return;
    }
    // Any request to this path counts, whatever its method; the tests read the count as the number
    // of base backups asked for.
    if (path == "/api/v1/agent/pitr/basebackups") {
      ++coldStarts_;
      w.write_header(201);
      (void)w.write("{}");
      return;
    }
    w.write_header(204);  // no base-backup job
  }
  // Guards stored_ and coldStarts_, which the server's handler writes and the test's thread reads.
  std::mutex mu_;
  std::vector<std::string> stored_;
  int coldStarts_ = 0;
  // Declared last: the handler uses the members above, so they must exist before the server starts
  // and outlive it when the console is destroyed.
  test::LoopbackServer server_;
};

// A run that receives at once and uploads and checks its slot often, and
// never switches an idle server's segment itself.
walArchiveTiming streamingTiming() {
  walArchiveTiming t;
  t.uploadEvery = base::milliseconds(100);
  t.healthEvery = base::milliseconds(200);
  // An hour outlasts the 90 seconds that eventually() waits, so the switches a test makes itself
  // are what closes its segments.
  t.idleSwitchAfter = base::kHour;
  t.receiveFirstDelay = base::milliseconds(100);
  return t;
}

constexpr const char* kDatabase = "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";

// Gives each test its own slot name and scratch directory. An agent kept in a_ has its slot
// dropped by TearDown; a test that holds its agent in a local variable leaves a_ null and nothing
// is dropped for it.
class WALArchiveDB : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = envOr("PELLOMAR_TEST_CUSTOMER_PG_HOST");
    port_ = envOr("PELLOMAR_TEST_CUSTOMER_PG_PORT");
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks a_
    // first.
    ASSERT_FALSE(port_.empty()) << "the protected cluster is not set (PELLOMAR_TEST_CUSTOMER_PG_*): start the test "
                                   "services";
    slot_ = "pellomar_t_" + randomSuffix();
  }
  void TearDown() override {
    // The locals of the test body are gone by now, so its jthreads have been joined before the
    // slot is dropped.
    if (a_) dropWALSlot(*a_, Context::background());
  }
  // An empty port means port_ as it stands at the call, so a test can point later agents at
  // another cluster by changing it. Agents made in one test share the slot and the spool, which
  // lets a second one take over what the first left.
  std::unique_ptr<link::AgentClient> agent(const std::string& url, const std::string& user,
                                           const std::string& port = "") {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(),
                       {"PGHOST=" + host_, "PGPORT=" + (port.empty() ? port_ : port), "PGUSER=" + user,
                        "PGDATABASE=postgres", "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir_.path() + "/queue"});
    auto a = road::testing::roadAgent(url, std::move(env));
    a->cfg.WALSlot = slot_;
    a->cfg.WALSpoolDir = dir_.path() + "/spool";
    return a;
  }
  // Connects as postgres whatever role the agent under test has, so a test can create roles,
  // change settings and look at slots. Callers trim the text before they compare it.
  Result<std::string> sql(const std::string& q) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(), {"PGHOST=" + host_, "PGPORT=" + port_, "PGUSER=postgres"});
    return dbclient::psqlQueryWithMajor(Context::background(), env, "postgres", q, 0);
  }
  // Calls f every 50 ms for up to 90 seconds and returns false when the time runs out. Since f may
  // run many times, it must be harmless to repeat.
  template <class F>
  bool eventually(F f) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string host_, port_, slot_;
  link::testing::ScratchDir dir_;
  // Declared after dir_, so the agent is destroyed before the scratch directory that holds its
  // queue and spool.
  std::unique_ptr<link::AgentClient> a_;
};

TEST_F(WALArchiveDB, SwitchedSegmentsReachTheConsoleInOrder) {
  WALConsole console;
  a_ = agent(console.url(), "pellomar_agent");
  const walArchiveTiming t = streamingTiming();
  // Opened before the run's thread starts, so that the run's first lines are caught too.
  base::testing::LogCapture logs;
  auto [ctx, cancel] = Context::background().with_cancel();
  Status result;
  // The thread writes result, so it may be read only after run.join().
  std::jthread run([&, ctx = ctx] { result = runWALArchive(*a_, ctx, "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f", t); });
  // Destroyed before run, as it is declared after it. When an ASSERT returns early, this cancels
  // the context first; otherwise the jthread's destructor would wait for a run that nobody stops.
  struct stopRun {
    Canceler cancel;
    ~stopRun() { cancel.cancel(); }
  } stop{cancel};
  auto logText = [&] {
    std::string out;
    for (const auto& l : logs.lines()) out += l + "\n";
    return out;
  };
  // The two checks below look once and do not poll, so the slot must be created and the base
  // backup asked for before this line is logged.
  ASSERT_TRUE(eventually([&] { return road::testing::logged(logs, "wal-archive: started (slot=" + slot_); }));
  EXPECT_TRUE(road::testing::logged(logs, "wal-archive: created physical replication slot \"" + slot_ + "\""));
  EXPECT_EQ(console.coldStarts(), 1);

  // Each switch closes one segment: wait until the receiver holds it
  // before the next, so that every switch yields its own file.
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    // Read before the switch, while the current position still lies in the segment about to be
    // closed.
    auto name = sql("SELECT pg_walfile_name(pg_current_wal_lsn())");
    ASSERT_TRUE(name.ok());
    // The table is there to write some WAL: pg_switch_wal does nothing when there has been no
    // activity since the last switch.
    ASSERT_TRUE(sql("CREATE TEMP TABLE x AS SELECT 1; SELECT pg_switch_wal()").ok());
    expected.push_back(std::string(platform::text::trim_space(*name)));
    // Waits for both the log line and the file's removal from the spool, so upload and clean-up
    // are done before the next round.
    ASSERT_TRUE(eventually([&] {
      return road::testing::logged(logs, "wal-archive: archived segment " + expected.back()) &&
             !fs::exists(dir_.path() + "/spool/" + expected.back());
    })) << expected.back()
        << "\n"
        << logText();
  }
  const auto stored = console.stored();
  // Segment names are fixed-width hex with the timeline first, so text order is WAL order. The
  // loop below looks for each expected name and does not compare whole lists, since the server may
  // close other segments meanwhile.
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
  for (const auto& name : expected) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
  }
  cancel.cancel();
  run.join();
  EXPECT_TRUE(result.ok()) << result.error().message();
}

// The pid of the pg_receivewal streaming from `slot`, 0 when there is none.
pid_t receiverOf(const std::string& slot) {
  // With an error code, a /proc that cannot be opened gives an empty loop and a result of 0
  // instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The arguments are separated by NUL bytes: "/usr/bin/pg_receivewal\0-D\0..." is cut at the
    // first NUL and its file name compared. A process that has ended meanwhile reads as empty and
    // is skipped.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() != "pg_receivewal") continue;
    // A plain substring search over all arguments; the random suffix of the slot's name keeps it
    // from matching another test's receiver.
    if (cmdline.find(slot) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// Switched off on the console while the receiver streams: the slot goes
// with it, though the drop is asked for while the server still serves the
// receiver being stopped.
TEST_F(WALArchiveDB, SwitchedOffTheReceiverEndsAndTheSlotIsDropped) {
  WALConsole console;
  a_ = agent(console.url(), "pellomar_agent");
  const walArchiveTiming t = streamingTiming();
  link::AgentClient* a = a_.get();
  // The supervisor gets two callbacks, one that runs the archive and one that drops the slot. Both
  // use the raw pointer, which stays valid because a_ belongs to the fixture and outlives sup.
  link::walArchiveSupervisor sup(
      Context::background(), [a, t](const Context& c, const std::string& id) { return runWALArchive(*a, c, id, t); },
      [a] { dropWALSlot(*a, Context::background()); });
  base::testing::LogCapture logs;
  const std::string activeSQL =
      "SELECT count(*) FROM pg_replication_slots WHERE active AND slot_name = '" + slot_ + "'";
  sup.start(kDatabase);
  pid_t receiver = 0;
  // Both views must agree: the server reports the slot as active and the process is found. The
  // check for a pid above 0 matters, because kill() with pid 0 would stop the test's own process
  // group.
  ASSERT_TRUE(eventually([&] {
    auto n = sql(activeSQL);
    receiver = receiverOf(slot_);
    return n.ok() && platform::text::trim_space(*n) == "1" && receiver > 0;
  })) << "the receiver streams from the slot";

  // A receiver slow to obey its SIGTERM, as one under load is: held for a
  // second, its connection outlives the switch.
  ASSERT_EQ(::kill(receiver, SIGSTOP), 0);
  // Needs a thread of its own, since this one is inside switchOff() while the receiver is stopped.
  // A SIGTERM sent meanwhile stays pending and takes effect after SIGCONT.
  std::jthread release([receiver] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(receiver, SIGCONT);
  });
  // The log line and the slot count are checked once, right after the return, so switchOff() has
  // to wait out the busy slot and drop it before it returns. Only the end of the run is polled
  // for.
  sup.switchOff();
  EXPECT_TRUE(road::testing::logged(logs, "wal-archive: dropped replication slot \"" + slot_ + "\" on shutdown"));
  auto left = sql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" + slot_ + "'");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(platform::text::trim_space(*left), "0");
  EXPECT_TRUE(eventually([&] { return !sup.isRunning(); }));
  EXPECT_EQ(sup.lastError(), "") << "a stop is no failure";
}

TEST_F(WALArchiveDB, UnboundedSlotsAreRefused) {
  const std::string port = envOr("PELLOMAR_TEST_ARCHIVE_PG_PORT");
  ASSERT_FALSE(port.empty());
  // An empty keep leaves the server's unbounded default in force, which is refused; "4gb" is
  // refused for its lower-case unit.
  const struct {
    const char* keep;
    const char* error;
  } cases[] = {
      {"", "wal-archive: REFUSING to run — max_slot_wal_keep_size is unbounded (-1)."},
      {"4gb", "wal-archive: PELLOMAR_WAL_KEEP_SIZE \"4gb\" is invalid; expected e.g. '4GB', '512MB', '0'"},
  };
  for (const auto& c : cases) {
    auto a = agent("http://127.0.0.1:1", "postgres", port);
    a->cfg.WALKeepSize = c.keep;
    // Runs on the test's own thread with a context that is never cancelled, so the refusal has to
    // come from the run itself.
    Status st = runWALArchive(*a, Context::background(), "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f");
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
  }
}

TEST_F(WALArchiveDB, AnotherClusterUnderTheSameSpoolIsFatal) {
  WALConsole console;
  a_ = agent(console.url(), "pellomar_agent");
  // The spool records which cluster it belongs to. The planted 12345 differs from the real
  // cluster's identifier, so the run must stop before it mixes the WAL of two clusters.
  fs::create_directories(dir_.path() + "/spool");
  { std::ofstream(dir_.path() + "/spool/system_identifier") << "12345\n"; }
  Status st = runWALArchive(*a_, Context::background(), "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("wal-archive: FATAL — cluster system identifier changed (12345 → "));
  EXPECT_THAT(st.error().message(), HasSubstr("register the new cluster as a new database"));
}

TEST_F(WALArchiveDB, ARoleWithoutReplicationGetsTheHint) {
  const std::string role = "pellomar_norepl_" + randomSuffix();
  // A role created with LOGIN alone has no REPLICATION attribute, which pg_basebackup needs in
  // order to connect.
  ASSERT_TRUE(sql("CREATE ROLE " + role + " LOGIN").ok());
  link::testing::ScratchDir work;
  ::setenv("PELLOMAR_AGENT_WORK_DIR", work.path().c_str(), 1);
  auto a = agent("http://127.0.0.1:1", role);
  auto got = executeBasebackup(*a, Context::background(), "5f0c9f7e-0000-4d8e-9a51-2b4f0c1d2e3f");
  ::unsetenv("PELLOMAR_AGENT_WORK_DIR");
  (void)sql("DROP ROLE " + role);
  // Checked only after the variable is unset and the role dropped, because a failing ASSERT
  // returns at once and would leave both behind.
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("pg_basebackup: "));
  EXPECT_THAT(got.error().message(),
              HasSubstr("replication privilege required (grant REPLICATION to the agent role): "));
  EXPECT_TRUE(fs::is_empty(work.path())) << "the work directory goes";
}

TEST_F(WALArchiveDB, ABaseBackupCarriesBothLSNsAndTheClusterFiles) {
  link::testing::ScratchDir work;
  ::setenv("PELLOMAR_AGENT_WORK_DIR", work.path().c_str(), 1);
  auto a = agent("http://127.0.0.1:1", "pellomar_agent");
  auto got = executeBasebackup(*a, Context::background(), "5f0c9f7e-1111-4d8e-9a51-2b4f0c1d2e3f");
  ::unsetenv("PELLOMAR_AGENT_WORK_DIR");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Both positions must parse as LSNs, that is two hex numbers with a slash between them, such as
  // 0/3000028.
  EXPECT_TRUE(::pellomar::pitr::ParseLSN(got->lsnStart).ok());
  EXPECT_TRUE(::pellomar::pitr::ParseLSN(got->lsnEnd).ok());
  platform::proc::Command tar;
  // Lists the outer archive only: base.tar and pg_wal.tar are tar files inside it and stay
  // unopened. The comparison below is exact, so the order of the entries counts too.
  tar.argv = {"tar", "-tf", got->archivePath};
  auto list = dbclient::runCaptured(Context::background(), tar);
  ASSERT_TRUE(list.status.ok()) << list.err;
  EXPECT_EQ(list.out, "backup_manifest\nbase.tar\npg_wal.tar\n");
  // executeBasebackup leaves the finished archive to its caller, so the test removes it.
  fs::remove(got->archivePath);
}

TEST_F(WALArchiveDB, AnIdleServersLastWritesReachTheConsole) {
  WALConsole console;
  // The run has to close the segment itself here, and by default PostgreSQL lets only superusers
  // call pg_switch_wal.
  a_ = agent(console.url(), "postgres");
  walArchiveTiming t;
  t.uploadEvery = base::milliseconds(100);
  t.healthEvery = base::milliseconds(100);
  // Short enough to pass after a few of the 100 ms health checks, where streamingTiming() uses an
  // hour to keep this switch from happening.
  t.idleSwitchAfter = base::milliseconds(300);
  t.receiveFirstDelay = base::milliseconds(100);
  base::testing::LogCapture logs;
  auto [ctx, cancel] = Context::background().with_cancel();
  std::jthread run([&, ctx = ctx] { (void)runWALArchive(*a_, ctx, kDatabase, t); });
  // Cancels before run is joined, so a failed ASSERT cannot leave the join waiting.
  struct stopRun {
    Canceler cancel;
    ~stopRun() { cancel.cancel(); }
  } stop{cancel};
  ASSERT_TRUE(eventually([&] { return road::testing::logged(logs, "wal-archive: started (slot=" + slot_); }));
  // A write and no switch: the health loop closes the segment itself.
  ASSERT_TRUE(sql("CREATE TEMP TABLE idle AS SELECT 1").ok());
  auto name = sql("SELECT pg_walfile_name(pg_current_wal_lsn())");
  ASSERT_TRUE(name.ok());
  const std::string segment(platform::text::trim_space(*name));
  EXPECT_TRUE(eventually([&] { return road::testing::logged(logs, "wal-archive: archived segment " + segment); }))
      << segment;
}

// A cluster of the test's own: its slot may be lost and its settings
// changed without touching the shared clusters.
TEST_F(WALArchiveDB, ALostSlotEndsTheRunAndTheNextStartBeginsANewChain) {
  auto cluster = test::PgCluster::start();
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  const std::string url = (*cluster)->url();
  const size_t colon = url.rfind(':'), slash = url.find('/', colon);
  port_ = url.substr(colon + 1, slash - colon - 1);
  // Must come before the run, which refuses an unbounded setting. ALTER SYSTEM only records the
  // value; the reload puts it into force without a restart.
  ASSERT_TRUE(sql("ALTER SYSTEM SET max_slot_wal_keep_size = '1MB'").ok());
  ASSERT_TRUE(sql("SELECT pg_reload_conf()").ok());

  // A receiver that never connects: the slot falls behind.
  const std::string bin = dir_.path() + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/pg_receivewal") << "#!/bin/sh\necho 'could not connect' >&2\nexit 1\n";
  ::chmod((bin + "/pg_receivewal").c_str(), 0755);
  WALConsole console;
  auto stalled = agent(console.url(), "postgres");
  {
    dbclient::ToolEnvironment env = *stalled->tools;
    // Put first in PATH, so that the script is found ahead of the real pg_receivewal.
    env.entries.insert(env.entries.begin(), "PATH=" + bin + ":" + envOr("PATH"));
    // The agent holds its environment as const, so it is copied, changed and replaced as a whole.
    stalled->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  }
  walArchiveTiming t;
  // Uploads and the first receive are put off for an hour, which leaves the health check, every
  // 100 ms, to notice the loss and end the run.
  t.uploadEvery = base::seconds(3600);
  t.healthEvery = base::milliseconds(100);
  t.idleSwitchAfter = base::kHour;
  t.receiveFirstDelay = base::seconds(3600);
  base::testing::LogCapture logs;
  Status ended;
  std::jthread run([&] { ended = runWALArchive(*stalled, Context::background(), kDatabase, t); });
  ASSERT_TRUE(eventually([&] { return road::testing::logged(logs, "wal-archive: started (slot=" + slot_); }));
  // A burst beyond the slot's allowance, then checkpoints that remove it.
  for (int i = 0; i < 3; ++i) {
    // Each round writes about 5 MB of rows, well over the 1 MB allowance, and moves on to a new
    // segment. The checkpoint is when the server invalidates slots that lag too far and removes
    // old WAL.
    ASSERT_TRUE(sql("CREATE TABLE IF NOT EXISTS burst (v text); INSERT INTO burst SELECT repeat('x', 1000) FROM "
                    "generate_series(1, 5000); SELECT pg_switch_wal(); CHECKPOINT")
                    .ok());
  }
  // Nothing cancels this run: it returns once it finds the slot lost, and ended may be read only
  // after the join.
  run.join();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(),
            "wal-archive: FATAL — replication slot \"" + slot_ +
                "\" wal_status='lost': the slot was invalidated and required WAL was removed. PITR continuity is "
                "BROKEN; recovery requires a fresh basebackup (P1)");

  // The next start: the slot is made anew, what the spool held is set
  // aside, and a base backup is asked for.
  std::ofstream(dir_.path() + "/spool/000000010000000000000001.partial") << "old";
  // Same slot and spool as the stalled agent, but with the unchanged PATH, so the real receiver is
  // found. Kept in a_ for the dropWALSlot call at the end.
  a_ = agent(console.url(), "postgres");
  auto [ctx, cancel] = Context::background().with_cancel();
  walArchiveTiming fast = t;
  fast.receiveFirstDelay = base::milliseconds(100);
  std::jthread again([&, ctx = ctx] { ended = runWALArchive(*a_, ctx, kDatabase, fast); });
  // The same guard as in the tests above: cancel first, then let again be joined.
  struct stopRun {
    Canceler cancel;
    ~stopRun() { cancel.cancel(); }
  } stop{cancel};
  // The capture holds the lines of both runs, so the second start shows as a count of 2; a plain
  // search would already match the first run's line.
  auto starts = [&] {
    int n = 0;
    for (const auto& l : logs.lines()) n += l.find("wal-archive: started (slot=" + slot_) != std::string::npos;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return starts() == 2; }));
  EXPECT_TRUE(road::testing::logged(logs, "is lost (WAL already removed) — dropping and recreating it"));
  EXPECT_TRUE(road::testing::logged(logs, "wal-archive: new slot — moved "));
  // One request for each new slot: the first run's and this one's.
  EXPECT_EQ(console.coldStarts(), 2);
  // The old spool is moved to a sibling directory whose name ends in a varying suffix, so it is
  // searched for by prefix. Finding the planted .partial file inside shows that the contents moved
  // with it and were not deleted.
  bool retired = false;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().starts_with("spool.stale-") &&
        fs::exists(e.path() / "000000010000000000000001.partial")) {
      retired = true;
    }
  }
  EXPECT_TRUE(retired);
  cancel.cancel();
  again.join();
  EXPECT_TRUE(ended.ok());
  // The cluster belongs to this scope and is gone by the time TearDown runs, so the slot is
  // dropped while the server is still up, and a_ is cleared so that TearDown does not try again.
  dropWALSlot(*a_, Context::background());
  a_.reset();
}

}  // namespace
}  // namespace pellomar::agent::pitr
