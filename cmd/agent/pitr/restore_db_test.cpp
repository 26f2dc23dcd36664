// A restore to a point in time against a real PostgreSQL 15: a base
// backup and the WAL of a cluster of the test's own, served by a loopback
// console in the agent's encrypted form, restored into a throwaway
// instance that is stopped and removed afterwards, and the live cluster's
// directory refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cmd/agent/backuprun/multipart.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/captured_run.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/pitr/restore_fetch.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/support/pg_cluster.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::pitr {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kDatabaseID = "7a0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";
// One id serves the claim, the console's download route and executeBasebackup, so the backup made
// by the test is the one the restore is told to fetch.
constexpr const char* kBasebackupID = "8b0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f";

// Binary mode, since it also carries encrypted artifacts; a file that cannot be opened gives an
// empty string, not a failure.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The console's side of a restore: claims handed out in order, the base
// backup's contract and bytes, the WAL list and segments, and the reports.
class RestoreConsole {
 public:
  RestoreConsole() : server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  // Claims queue up under the lock because the server answers on its own thread while the test
  // adds to them.
  void addClaim(std::string claim) {
    std::lock_guard l(mu_);
    claims_.push_back(std::move(claim));
  }
  void setArtifacts(std::string basebackup, std::map<std::string, std::string> wal) {
    std::lock_guard l(mu_);
    basebackup_ = std::move(basebackup);
    wal_ = std::move(wal);
  }
  // Returns a copy taken under the lock, so the test can index it while later requests append to
  // the original.
  std::vector<std::string> reports() {
    std::lock_guard l(mu_);
    return reports_;
  }

 private:
  // Plays every route in one function, matched from the top. The exact path of the segment list
  // has to be tested before the prefix of single segments, else "segments" would be looked up as a
  // segment name and answered with 404.
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    // The body is read before the lock is taken, so a slow sender does not hold up the test's own
    // calls.
    auto body = r.read_body(1 << 20);
    std::lock_guard l(mu_);
    const std::string path = r.path();
    auto answer = [&](int status, const std::string& text) {
      w.write_header(status);
      (void)w.write(text);
    };
    if (path == "/api/v1/agent/pitr/restores/claim") {
      // 204 is the answer for "nothing queued"; a poll with no claim added ends there.
      if (claims_.empty()) return answer(204, "");
      const std::string c = claims_.front();
      // Each claim is handed out once: it leaves the queue before the answer is written, so a
      // second poll gets the next one.
      claims_.erase(claims_.begin());
      return answer(200, c);
    }
    if (path == "/api/v1/agent/pitr/restores/complete") {
      reports_.push_back(body.ok() ? *body : "");
      return answer(200, R"({"status":"x"})");
    }
    if (path == std::string("/api/v1/agent/pitr/basebackups/") + kBasebackupID + "/download") {
      // The download takes two requests to the same path. Without the query the answer is the
      // contract, whose relative download_url adds raw=1; with it come the encrypted bytes. The
      // relative form keeps the agent on its own console.
      if (r.raw_query() != "raw=1") return answer(200, R"({"download_url":")" + path + R"(?raw=1","expires_at":""})");
      return answer(200, basebackup_);
    }
    if (path == "/api/v1/agent/pitr/wal/segments") {
      std::string list = "[";
      for (const auto& [name, _] : wal_)
        list += std::string(list.size() > 1 ? "," : "") + R"({"segment_name":")" + name + "\"}";
      return answer(200, list + "]");
    }
    if (path.starts_with("/api/v1/agent/pitr/wal/")) {
      auto it = wal_.find(path.substr(std::string("/api/v1/agent/pitr/wal/").size()));
      if (it == wal_.end()) return answer(404, R"({"error":"not found"})");
      return answer(200, it->second);
    }
    answer(200, "{}");  // heartbeats
  }
  std::mutex mu_;
  std::vector<std::string> claims_, reports_;
  std::string basebackup_;
  std::map<std::string, std::string> wal_;
  // Declared last, so the server starts after the lock and the data its handler uses exist, and is
  // destroyed before them.
  test::LoopbackServer server_;
};

// Every test gets its own cluster as the live database and its own restore base in a scratch
// directory. The agent built by agent() reaches the cluster through env() and a RestoreConsole
// through its URL.
class RestoreDB : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the drop to the postgres account is the point: run as root";
    auto c = test::PgCluster::start();
    ASSERT_TRUE(c.ok()) << c.error().message();
    cluster_ = std::move(*c);
    const std::string url = cluster_->url();
    // The port is what lies between the last colon and the slash after it: a URL ending in
    // ":54321/postgres" gives "54321".
    const size_t colon = url.rfind(':'), slash = url.find('/', colon);
    port_ = url.substr(colon + 1, slash - colon - 1);
    // A base whose ancestors the drop user can pass.
    base_ = dir_.path() + "/restore-base";
    ::chmod(dir_.path().c_str(), 0711);
    fs::create_directories(base_);
  }
  dbclient::ToolEnvironment env() {
    dbclient::ToolEnvironment e = dbclient::ToolEnvironment::fromProcess();
    // The connection settings name the test's cluster, and the durable report queue is moved into
    // the scratch directory so that reports of this run do not mix with a queue elsewhere on the
    // machine.
    e.entries.insert(e.entries.begin(),
                     {"PGHOST=127.0.0.1", "PGPORT=" + port_, "PGUSER=postgres", "PGDATABASE=postgres",
                      "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir_.path() + "/queue"});
    return e;
  }
  // Points the agent at the test's private base instead of the root default, and at the server
  // programs that match the cluster's major version.
  std::unique_ptr<link::AgentClient> agent(const std::string& url) {
    auto a = road::testing::roadAgent(url, env());
    a->cfg.PITRRestoreDir = base_;
    a->cfg.PGBindir = kBin;
    return a;
  }
  Result<std::string> sql(const std::string& db, const std::string& q) {
    return dbclient::psqlQueryWithMajor(Context::background(), env(), db, q, 0);
  }
  // For queries whose answer is a single value. A failed query marks the test as failed but does
  // not stop it and yields an empty string, so callers that build paths from the result should
  // check it.
  std::string one(const std::string& db, const std::string& q) {
    auto r = sql(db, q);
    EXPECT_TRUE(r.ok()) << q << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::string(platform::text::trim_space(*r)) : "";
  }
  // Runs the agent's own encryption through a file beside `plain`, which is removed once read. The
  // plain file stays; its removal is left to the caller.
  std::string encrypt(link::AgentClient& a, const std::string& plain) {
    const std::string out = plain + ".enc";
    auto n = road::encryptToTemp(a, plain, out);
    EXPECT_TRUE(n.ok());
    std::string bytes = readAll(out);
    fs::remove(out);
    return bytes;
  }
  // Every finished segment of the cluster, encrypted.
  std::map<std::string, std::string> archivedWAL(link::AgentClient& a) {
    const std::string dataDir = one("postgres", "SHOW data_directory");
    const std::string current = one("postgres", "SELECT pg_walfile_name(pg_current_wal_lsn())");
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dataDir + "/pg_wal")) {
      const std::string name = e.path().filename().string();
      // Segment names are 24 hex digits of fixed width, so on one timeline string order is WAL
      // order. With the current segment ending in 05, those ending in 03 and 04 are taken, while
      // 05 (still being written) and 06 (recycled for later use) are left. History files and
      // subdirectories fail the length test.
      if (name.size() != 24 || name >= current) continue;
      // Encryption writes its output next to its input, so the segment is copied out first and
      // nothing foreign appears in the server's pg_wal.
      const std::string copy = dir_.path() + "/" + name;
      fs::copy_file(e.path(), copy, fs::copy_options::overwrite_existing);
      out[name] = encrypt(a, copy);
      fs::remove(copy);
    }
    return out;
  }
  // The claim as the console words it; only the job, the target and the backup's end LSN differ
  // between the runs of a test.
  std::string claim(const std::string& job, const std::string& target, const std::string& lsnEnd) {
    return strf(R"({"job_id":"%s","database_id":"%s","database_name":"app","basebackup_job_id":"%s",)"
                R"("basebackup_download_url":"/api/v1/agent/pitr/basebackups/%s/download",)"
                R"("basebackup_lsn_end":"%s","recovery_target_time":"%s","recovery_target_action":"promote",)"
                R"("allow_existing_pgdata":false,"dry_run":false})",
                job, kDatabaseID, kBasebackupID, kBasebackupID, lsnEnd, target);
  }
  std::unique_ptr<test::PgCluster> cluster_;
  std::string port_, base_;
  link::testing::ScratchDir dir_;
};

// Three batches of rows mark the timeline: the first is in the base backup, the second only in WAL
// before the target, the third only in WAL after it. What the restored cluster holds therefore
// shows both that WAL was replayed and where the replay stopped.
TEST_F(RestoreDB, RecoveryStopsAtTheTargetAndLeavesNothingRunning) {
  ASSERT_TRUE(sql("postgres", "CREATE DATABASE app").ok());
  ASSERT_TRUE(
      sql("app", "CREATE TABLE t (batch int, v text); INSERT INTO t SELECT 1, 'a' FROM generate_series(1, 100)").ok());
  RestoreConsole console;
  auto a = agent(console.url());

  // The base backup, as the archive side makes and uploads it.
  ::setenv("PELLOMAR_AGENT_WORK_DIR", dir_.path().c_str(), 1);
  // The work directory is set only around this call, so that the archive is built inside the
  // scratch directory and later steps see the environment unchanged.
  auto bb = executeBasebackup(*a, Context::background(), kBasebackupID);
  ::unsetenv("PELLOMAR_AGENT_WORK_DIR");
  ASSERT_TRUE(bb.ok()) << bb.error().message();
  const std::string basebackup = encrypt(*a, bb->archivePath);
  fs::remove(bb->archivePath);

  // The second batch before the target, the third after it; the target
  // is whole seconds, as the server is given it.
  ASSERT_TRUE(sql("app", "INSERT INTO t SELECT 2, 'b' FROM generate_series(1, 100); SELECT pg_switch_wal()").ok());
  // The target is cut to whole seconds, so more than a second must pass after the second batch.
  // Committed at 10.9 s and read at 12.1 s, the clock gives target 12, which is after the commit;
  // without the pause it could give 10, which is before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string target = platform::text::format_rfc3339(
      TimePoint(std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch())));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // PostgreSQL stops at the first commit later than the target, so the archive must hold one. The
  // switch closes the segment, since archivedWAL leaves out the one still in use.
  ASSERT_TRUE(sql("app", "INSERT INTO t SELECT 3, 'c' FROM generate_series(1, 100); SELECT pg_switch_wal()").ok());
  // One more transaction and switch push all WAL of the third batch behind the current segment, so
  // that archivedWAL includes it. The table also lies after the target and must not show up in the
  // restore.
  ASSERT_TRUE(sql("app", "CREATE TABLE after_last (x int); SELECT pg_switch_wal()").ok());
  console.setArtifacts(basebackup, archivedWAL(*a));

  // A target an hour after the last archived WAL is never reported as
  // reached.
  const std::string late = platform::text::format_rfc3339(
      TimePoint(std::chrono::duration_cast<std::chrono::seconds>(real_clock().now().time_since_epoch())) + base::kHour);
  console.addClaim(claim("job-late", late, bb->lsnEnd));
  {
    base::testing::LogCapture logs;
    runPendingRestore(*a, Context::background());
    const auto reports = console.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], HasSubstr(R"("status":"failed","success":false)"));
    EXPECT_TRUE(road::testing::logged(logs, "pitr-restore: job job-late FAILED: "));
    EXPECT_FALSE(fs::exists(base_ + "/pellomar-pitr-restore-job-late")) << "removed without pitr-restore-keep";
    // The server itself refuses to promote short of its target: the
    // instance is gone before any check could pass. Whether pg_ctl's wait
    // still sees it come up before its startup process gives up is a race
    // of the server's own; it ends before promote either way.
    EXPECT_THAT(reports[0],
                AnyOf(HasSubstr("wait for promote: throwaway postmaster died during recovery before promote"),
                      HasSubstr("start recovery instance: pg_ctl start: exit status 1")));
    EXPECT_THAT(reports[0], HasSubstr("recovery ended before configured recovery target was reached"));
  }

  // Turned on only after the first late job, which had to show that a failed restore is removed
  // without it.
  a->cfg.PITRRestoreKeep = true;
  console.addClaim(claim("job-1", target, bb->lsnEnd));
  const std::string pgdata = base_ + "/pellomar-pitr-restore-job-1";
  const passwd* pg = ::getpwnam("postgres");
  ASSERT_NE(pg, nullptr);
  // While it runs: the socket directory and the postmaster as the drop
  // user sees them.
  struct seen {
    // -1 stands for "not seen". The socket directory and the pid file exist only during the run,
    // so a value left at -1 fails the checks below instead of passing unnoticed.
    std::atomic<int> sockMode{-1}, sockUID{-1}, postmasterUID{-1};
  } watched;
  std::atomic<bool> running{true};
  std::thread watcher([&] {
    while (running) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(base_, ec)) {
        struct stat st {};
        if (e.path().filename().string().starts_with("ppg-sock-") && ::lstat(e.path().c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
          watched.sockMode = static_cast<int>(st.st_mode & 07777);
          watched.sockUID = static_cast<int>(st.st_uid);
        }
      }
      std::ifstream pid(pgdata + "/postmaster.pid");
      std::string line;
      struct stat proc {};
      // The first line of postmaster.pid is the process id, and the owner of its /proc directory
      // is the user the process runs as. An empty or stale line gives no reading and the next
      // round tries again.
      if (std::getline(pid, line) && !line.empty() && ::stat(("/proc/" + line).c_str(), &proc) == 0) {
        watched.postmasterUID = static_cast<int>(proc.st_uid);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  base::testing::LogCapture logs;
  runPendingRestore(*a, Context::background());
  // The watcher is stopped and joined before the first check that can leave the test, because
  // destroying a thread that is still joinable ends the program.
  running = false;
  watcher.join();
  EXPECT_EQ(watched.sockMode.load(), 0700);
  EXPECT_EQ(watched.sockUID.load(), static_cast<int>(pg->pw_uid));
  EXPECT_EQ(watched.postmasterUID.load(), static_cast<int>(pg->pw_uid)) << "the postmaster runs as the drop user";
  std::string all;
  for (const auto& l : logs.lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("pitr-restore: job job-1 SUCCESS — restored PGDATA " + pgdata +
                             ", target reached=true, last replay "));
  // One table, because after_last was created after the target; a count of two would mean that
  // recovery ran too far.
  EXPECT_THAT(all, HasSubstr(", tables=1, hasRows=true"));
  const auto reports = console.reports();
  ASSERT_EQ(reports.size(), 2u);
  // Index 1, since the late job's failure was report 0. The whole body is compared, so an added or
  // renamed field shows up here.
  EXPECT_EQ(reports[1], R"({"job_id":"job-1","status":"success","success":true,"error":""})");

  // Only the stopped data directory stays, owned by the drop user.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(base_)) left.push_back(e.path().filename().string());
  // Comparing the full listing also proves that the lock file, the scratch directory and the
  // socket directory of the run are gone.
  EXPECT_EQ(left, std::vector<std::string>{"pellomar-pitr-restore-job-1"});
  struct stat st {};
  ASSERT_EQ(::stat((pgdata + "/PG_VERSION").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pg->pw_uid);
  EXPECT_EQ(probePostmaster(pgdata), postmasterState::gone);

  // Started again by hand, it holds exactly the first two batches.
  const std::string sock = dir_.path() + "/sock";
  fs::create_directories(sock);
  // The server started below runs as the postgres account and has to create its socket and its log
  // in this directory.
  ASSERT_EQ(::chown(sock.c_str(), pg->pw_uid, pg->pw_gid), 0);
  const std::string port = std::to_string(pickEphemeralPort());
  auto pgctl = [&](std::vector<std::string> args) {
    platform::proc::Command cmd;
    cmd.argv = {std::string(kBin) + "/pg_ctl", "-D", pgdata};
    for (auto& x : args) cmd.argv.push_back(x);
    // pg_ctl refuses to run as root, so it is started with the postgres account's ids, from a
    // directory that account can enter.
    cmd.credential = platform::proc::Command::Credential{pg->pw_uid, pg->pw_gid};
    cmd.dir = "/";
    return dbclient::runCaptured(Context::background(), cmd);
  };
  // An empty listen_addresses leaves only the socket, and -w returns once the server accepts
  // connections, so the query below needs no retry.
  auto started = pgctl({"-l", sock + "/log", "-o", "-c listen_addresses='' -k " + sock + " -p " + port, "-w", "start"});
  ASSERT_TRUE(started.status.ok()) << started.out << started.err << readAll(sock + "/log");
  dbclient::ToolEnvironment kept = dbclient::ToolEnvironment::fromProcess();
  kept.entries.insert(kept.entries.begin(), {"PGHOST=" + sock, "PGPORT=" + port, "PGUSER=postgres"});
  // The result is checked only after the server was stopped, so a failed query does not leave it
  // running.
  auto rows = dbclient::psqlQueryWithMajor(Context::background(), kept, "app",
                                           "SELECT batch, count(*) FROM t GROUP BY batch ORDER BY batch", 0);
  (void)pgctl({"-m", "fast", "-w", "stop"});
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Batch 2 was written after the base backup, so its rows come from replayed WAL; batch 3 is
  // missing because its commit lies past the target.
  EXPECT_EQ(*rows, "1|100\n2|100\n");

  // pitr-restore-keep keeps only a restore that reached its target: the
  // late one goes, and the kept one stays through the next poll's sweep.
  console.addClaim(claim("job-late-kept", late, bb->lsnEnd));
  runPendingRestore(*a, Context::background());
  ASSERT_EQ(console.reports().size(), 3u);
  EXPECT_THAT(console.reports()[2], HasSubstr(R"("status":"failed","success":false)"));
  left.clear();
  for (const auto& e : fs::directory_iterator(base_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"pellomar-pitr-restore-job-1"})
      << "a restore that did not reach its target is no restore to keep";
  fs::remove_all(pgdata);
}

// Covers both sides of the containment rule: a path below the live data directory is refused, one
// beside it is accepted.
TEST_F(RestoreDB, TheLiveClustersDirectoryIsRefused) {
  // No console listens at this URL; the directory check is called directly and has to decide
  // without one.
  auto a = agent("http://127.0.0.1:1");
  const std::string live = one("postgres", "SHOW data_directory");
  ASSERT_FALSE(live.empty());
  Status inside = prepareFreshPGDATA(*a, Context::background(), live + "/pellomar-pitr-restore-x", false, std::nullopt);
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message(), strf("restore target %s/pellomar-pitr-restore-x is nested inside the live "
                                           "data_directory %s — refusing",
                                           live, live));
  // The refusal has to come before anything is created, or the attempt would leave an entry inside
  // the live cluster.
  EXPECT_FALSE(fs::exists(live + "/pellomar-pitr-restore-x"));
  Status above = prepareFreshPGDATA(*a, Context::background(), fs::path(live).parent_path().string() + "/fresh", false,
                                    std::nullopt);
  EXPECT_TRUE(above.ok()) << "a sibling of the live directory is fine: " << above.error().message();
}

}  // namespace
}  // namespace pellomar::agent::pitr
