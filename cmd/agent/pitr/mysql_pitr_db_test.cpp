// The binlog archive and the base dumps against the test services' archive
// MariaDB (row binlogs, strict GTIDs, the agent user pellomar_pitr) and a
// console stand-in that stores what it is sent and lists it back. Each test
// archives a database id of its own, so spools never meet; the purge test
// changes the server's binlog list, which the later tests take as given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/mysql_binlog.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::pitr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string envOr(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// What the console stand-in holds of one binlog file.
struct storedBinlog {
  std::string name, firstAt, lastAt, gtidFirst, gtidLast;
  size_t size = 0;
};

// A console that stores binlogs and lists them, takes cold-start requests,
// hands out one base-backup job when told to and records its upload and
// completion. Safe from the serving and the test thread.
class PITRConsole {
 public:
  PITRConsole() : server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  std::vector<storedBinlog> binlogs() {
    std::lock_guard l(mu_);
    return binlogs_;
  }
  void preload(const std::string& name, const std::string& gtidFirst = "") {
    std::lock_guard l(mu_);
    binlogs_.push_back({name, "", "", gtidFirst, "", 0});
  }
  void offerJob(const std::string& schema) {
    std::lock_guard l(mu_);
    job_ = schema;
  }
  std::string completion() {
    std::lock_guard l(mu_);
    return completion_;
  }
  std::string uploadedBase() {
    std::lock_guard l(mu_);
    return base_;
  }
  // From now on a cold-start request queues a base dump of `schema` as the
  // console does: one at a time, refused while one is pending or running.
  void queueOnRequest(const std::string& schema) {
    std::lock_guard l(mu_);
    queueSchema_ = schema;
  }
  void refuseUploads(bool on) {
    std::lock_guard l(mu_);
    refuseUploads_ = on;
  }
  int basebackupsQueued() {
    std::lock_guard l(mu_);
    return queued_;
  }
  int basebackupsCompleted() {
    std::lock_guard l(mu_);
    return completed_;
  }

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
    r.set_body_limit(size_t{256} << 20);
    auto body = r.read_body(size_t{256} << 20);
    std::lock_guard l(mu_);
    const std::string path = r.path();
    const std::string prefix = "/api/v1/agent/pitr/mysql/binlogs";
    auto answer = [&](int status, const std::string& text) {
      w.write_header(status);
      (void)w.write(text);
    };
    if (r.method() == "GET" && path == prefix) {
      platform::json::Writer j;
      j.begin_array();
      for (const auto& b : binlogs_) {
        j.begin_object();
        j.field("binlog_file", b.name);
        j.field("gtid_first", b.gtidFirst);
        j.key("first_event_at");
        if (b.firstAt.empty()) {
          j.raw("null");
        } else {
          j.string(b.firstAt);
        }
        j.end_object();
      }
      j.end_array();
      return answer(200, j.take());
    }
    if (r.method() == "PUT" && path.starts_with(prefix + "/")) {
      if (refuseUploads_) return answer(503, R"({"error":"storage unavailable"})");
      const std::string name = path.substr(prefix.size() + 1);
      for (const auto& b : binlogs_) {
        if (b.name == name) return answer(409, R"({"error":"already archived"})");
      }
      auto h = [&](const char* k) { return std::string(r.header(k)); };
      binlogs_.push_back({name, h("X-Binlog-First-Event-At"), h("X-Binlog-Last-Event-At"), h("X-Binlog-Gtid-First"),
                          h("X-Binlog-Gtid-Last"), body.ok() ? body->size() : 0});
      return answer(201, "{}");
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups") {
      if (queueSchema_.empty()) return answer(201, "{}");
      if (!job_.empty() || running_) return answer(409, R"({"error":"already pending"})");
      auto doc = platform::json::parse(body.ok() ? *body : "", 4096);
      jobDatabase_ = doc.ok() && doc->contains("database_id") ? (*doc)["database_id"].get<std::string>() : "";
      job_ = queueSchema_;
      ++queued_;
      return answer(201, "{}");
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups/claim") {
      if (job_.empty()) return answer(204, "");
      const std::string schema = job_;
      job_.clear();
      running_ = true;
      const std::string db = jobDatabase_.empty() ? "db" : jobDatabase_;
      return answer(200, R"({"job_id":"job-1","database_id":")" + db + R"(","schema_name":")" + schema +
                             R"(","logical_engine":"mariadb"})");
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups/job-1/upload") {
      base_ = body.ok() ? *body : "";
      return answer(200, "{}");
    }
    if (path == "/api/v1/agent/pitr/mysql/basebackups/complete") {
      completion_ = body.ok() ? *body : "";
      running_ = false;
      if (completion_.find(R"("status":"success")") != std::string::npos) ++completed_;
      return answer(200, "{}");
    }
    answer(404, "{}");
  }
  std::mutex mu_;
  std::vector<storedBinlog> binlogs_;
  std::string job_;
  std::string completion_;
  std::string base_;
  std::string queueSchema_, jobDatabase_;
  bool running_ = false, refuseUploads_ = false;
  int queued_ = 0, completed_ = 0;
  test::LoopbackServer server_;
};

class MySQLPITRDB : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = envOr("PELLOMAR_TEST_MARIADB_PITR_SOCKET");
    ASSERT_FALSE(socket_.empty()) << "the archive MariaDB is not set (PELLOMAR_TEST_MARIADB_PITR_*): start the test "
                                     "services";
    ::setenv("PELLOMAR_AGENT_WORK_DIR", dir_.path().c_str(), 1);
    databaseID_ = platform::id::UUID::random()->str();
    ASSERT_TRUE(root("CREATE DATABASE IF NOT EXISTS shop").ok());
    ASSERT_TRUE(root("CREATE TABLE IF NOT EXISTS shop.orders (id INT AUTO_INCREMENT PRIMARY KEY, item TEXT) "
                     "ENGINE=InnoDB")
                    .ok());
  }
  void TearDown() override { ::unsetenv("PELLOMAR_AGENT_WORK_DIR"); }

  std::unique_ptr<link::AgentClient> agent(const std::string& url) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(),
                       {"MYSQL_SOCKET=" + socket_, "MYSQL_USER=" + envOr("PELLOMAR_TEST_MARIADB_PITR_AGENT_USER"),
                        "MYSQL_PWD=" + envOr("PELLOMAR_TEST_MARIADB_PITR_PASSWORD"),
                        "PELLOMAR_COMPLETION_QUEUE_DIR=" + dir_.path() + "/queue"});
    return road::testing::roadAgent(url, std::move(env));
  }
  Result<std::string> root(const std::string& sql) {
    dbclient::ToolEnvironment env = dbclient::ToolEnvironment::fromProcess();
    env.entries.insert(env.entries.begin(), {"MYSQL_SOCKET=" + socket_, "MYSQL_USER=root", "MYSQL_PWD="});
    auto r = dbclient::mysqlQuery(Context::background(), env, "", sql);
    if (!r.ok()) return r;
    return std::string(platform::text::trim_space(*r));
  }
  // A dump thread whose client was stopped lingers until it next sends and
  // holds its file against a purge or reset.
  void killDumpThreads() {
    auto dumps = root("SELECT id FROM information_schema.PROCESSLIST WHERE COMMAND = 'Binlog Dump'");
    ASSERT_TRUE(dumps.ok());
    for (std::string_view rest = *dumps; !rest.empty();) {
      const size_t nl = std::min(rest.find('\n'), rest.size());
      if (std::string id(platform::text::trim_space(rest.substr(0, nl))); !id.empty()) (void)root("KILL " + id);
      rest = nl < rest.size() ? rest.substr(nl + 1) : std::string_view();
    }
  }
  // A run against `console` until it ends; its fatal error's text.
  std::string runToItsEnd(PITRConsole& console) {
    auto a = agent(console.url());
    mysqlBinlogTiming t;
    t.uploadEvery = base::milliseconds(200);
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(120));
    Status st = runMySQLBinlogArchive(*a, ctx, databaseID_, t);
    if (st.ok()) return "(no error)";
    EXPECT_TRUE(is(st.error(), ErrMySQLBinlogFatal)) << st.error().message();
    return st.error().message();
  }
  // A run with an agent of its own, as after a restart, while rows are
  // written, until `enough` holds or the run ends (at most 120 s); the
  // run's outcome.
  Status archiveUntil(PITRConsole& console, const std::function<bool()>& enough,
                      link::mysqlBinlogSupervisor* supervisor = nullptr) {
    auto a = agent(console.url());
    if (supervisor != nullptr) a->mysqlBinlog = std::shared_ptr<link::mysqlBinlogSupervisor>(supervisor, [](auto*) {});
    mysqlBinlogTiming t;
    t.uploadEvery = base::milliseconds(200);
    t.rotateAfter = base::seconds(1);
    auto [ctx, cancel] = Context::background().with_cancel();
    Status st;
    std::atomic<bool> ended = false;
    std::thread archiver([&, ctx = ctx] {
      st = runMySQLBinlogArchive(*a, ctx, databaseID_, t);
      ended = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!enough() && !ended && std::chrono::steady_clock::now() < until) {
      insertRows(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    cancel.cancel();
    archiver.join();
    return st;
  }
  void insertRows(int n) {
    std::string sql = "INSERT INTO shop.orders (item) VALUES ('a')";
    for (int i = 1; i < n; ++i) sql += ",('b')";
    ASSERT_TRUE(root(sql).ok());
  }

  link::testing::ScratchDir dir_;
  std::string socket_;
  std::string databaseID_;
};

TEST_F(MySQLPITRDB, ABaseDumpCarriesTheCoordinateOfItsOwnSnapshot) {
  insertRows(20);
  const std::string gtid = *root("SELECT @@GLOBAL.gtid_current_pos");
  const std::string status = *root("SHOW MASTER STATUS");
  PITRConsole console;
  console.offerJob("shop");
  auto a = agent(console.url());
  base::testing::LogCapture logs;
  runPendingMySQLBasebackup(*a, Context::background());

  const std::string done = console.completion();
  EXPECT_THAT(done, HasSubstr(R"("status":"success")"));
  EXPECT_THAT(done, HasSubstr(R"("gtid_executed":")" + gtid + "\""));
  const std::string file = status.substr(0, status.find('\t'));
  EXPECT_THAT(done, HasSubstr(R"("binlog_file":")" + file + "\""));
  // What the console stores is the dump whose header the coordinate came
  // from, and the completion names its size and checksum.
  const std::string stored = console.uploadedBase();
  EXPECT_THAT(done, HasSubstr(strf(R"("size_bytes":%d)", stored.size())));
  EXPECT_THAT(done, HasSubstr(R"("checksum":")" + platform::crypto::sha256_hex(stored) + "\""));
  const std::string plain = road::testing::decryptedArtifact(*a, stored);
  platform::io::StringReader zipped(plain);
  auto z = platform::io::ZstdReader::create(zipped);
  ASSERT_TRUE(z.ok()) << z.error().message();
  auto sql = platform::io::read_all(**z, size_t{256} << 20);
  ASSERT_TRUE(sql.ok()) << sql.error().message();
  EXPECT_THAT(*sql, HasSubstr("gtid_slave_pos='" + gtid + "'"));
  EXPECT_THAT(*sql, HasSubstr("INSERT INTO `orders`"));
  EXPECT_TRUE(road::testing::logged(logs, "pitr-mysql-basebackup: job job-1 uploaded ("));
  EXPECT_TRUE(road::testing::logged(logs, "gtid_executed=\"" + gtid + "\" binlog=" + file + ":"));
  EXPECT_TRUE(road::testing::logged(logs, "pitr-mysql-basebackup: pre-dump gtid " + gtid + ", dump gtid " + gtid));
  // Nothing of the job is left in the work directory.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("pellomar-mysql-basebackup-")) << e.path();
  }
}

TEST_F(MySQLPITRDB, BinlogsReachTheConsoleWithEventTimesAndGTIDs) {
  PITRConsole console;
  auto a = agent(console.url());
  mysqlBinlogTiming t;
  t.uploadEvery = base::milliseconds(200);
  t.rotateAfter = base::seconds(1);
  auto [ctx, cancel] = Context::background().with_cancel();
  base::testing::LogCapture logs;
  Status run;
  std::thread archiver([&, ctx = ctx] { run = runMySQLBinlogArchive(*a, ctx, databaseID_, t); });

  // Writes until a rotated file has arrived: the rule closes the current
  // file once it grew and a second has passed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool archived = false;
  while (!archived && std::chrono::steady_clock::now() < until) {
    insertRows(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    for (const auto& b : console.binlogs()) archived = archived || !b.gtidFirst.empty();
  }
  cancel.cancel();
  archiver.join();
  EXPECT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(archived) << "no binlog with GTIDs reached the console";
  EXPECT_TRUE(road::testing::logged(logs, "mysql-binlog-archive: rotated binlog to bound restore window"));
  EXPECT_TRUE(road::testing::logged(logs, "mysql-binlog-archive: started (spool="));
  for (const auto& b : console.binlogs()) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(road::testing::logged(logs, "mysql-binlog-archive: archived segment " + b.name));
    EXPECT_GT(b.size, 0u);
    EXPECT_FALSE(b.firstAt.empty());
    EXPECT_FALSE(b.lastAt.empty());
    EXPECT_LE(b.firstAt, b.lastAt);
    if (!b.gtidFirst.empty()) {
      EXPECT_THAT(b.gtidFirst, ::testing::MatchesRegex("0-1-[0-9]+"));
      EXPECT_THAT(b.gtidLast, ::testing::MatchesRegex("0-1-[0-9]+"));
    }
  }
  // The archived files are gone from the spool; the newest stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mysqlBinlogSpoolDir(databaseID_))) {
    left.push_back(e.path().filename().string());
  }
  for (const auto& b : console.binlogs()) EXPECT_THAT(left, ::testing::Not(::testing::Contains(b.name)));
  EXPECT_FALSE(left.empty());
}

TEST_F(MySQLPITRDB, ABinlogPurgedBeforeItWasCapturedRestartsTheChainWithOneBaseDump) {
  // The archive falls behind: the console takes no file while the server
  // rotates, so the spool holds several; then, with the agent away, the
  // server rotates twice more and purges everything but its newest file.
  PITRConsole console;
  console.refuseUploads(true);
  const std::string spool = mysqlBinlogSpoolDir(databaseID_);
  auto spooled = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool, ec)) {
      if (isMySQLBinlogName(e.path().filename().string())) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    Status st = archiveUntil(console, [&] { return spooled().size() >= 3; });
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  const std::vector<std::string> behind = spooled();
  ASSERT_GE(behind.size(), 3u);
  ASSERT_TRUE(console.binlogs().empty());
  killDumpThreads();
  for (int i = 0; i < 2; ++i) {
    insertRows(5);
    ASSERT_TRUE(root("FLUSH BINARY LOGS").ok());
  }
  auto logs = root("SHOW BINARY LOGS");
  ASSERT_TRUE(logs.ok());
  const std::string last = logs->substr(logs->rfind('\n') == std::string::npos ? 0 : logs->rfind('\n') + 1);
  const std::string current = last.substr(0, last.find('\t'));
  // A killed dump thread lets go of its file when it has ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_TRUE(root("PURGE BINARY LOGS TO '" + current + "'").ok());
    if (root("SHOW BINARY LOGS")->starts_with(current + "\t")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(root("SHOW BINARY LOGS")->starts_with(current + "\t")) << "purged up to the newest";
  const int64_t seq = *mysqlBinlogSeqOf(current);
  const int64_t lastSpooled = *mysqlBinlogSeqOf(behind.back());
  ASSERT_LT(lastSpooled + 1, seq);
  console.refuseUploads(false);
  console.queueOnRequest("shop");
  base::testing::LogCapture captured;
  auto count = [&](std::string_view part) {
    int n = 0;
    for (const auto& l : captured.lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  };
  auto onConsole = [&](const std::string& name) {
    for (const auto& b : console.binlogs()) {
      if (b.name == name) return true;
    }
    return false;
  };

  // The first run restarts the chain at the server's earliest file and
  // goes on archiving from there; the runs after it, each with an agent of
  // its own as after a restart, continue that chain.
  link::mysqlBinlogSupervisor supervisor(Context::background(), nullptr);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const int streamed = count("mysql-binlog-archive: streaming from ");
    auto done = [&] {
      if (count("mysql-binlog-archive: streaming from ") <= streamed) return false;
      return run > 0 || (console.basebackupsCompleted() > 0 && onConsole(current));
    };
    Status st = archiveUntil(console, done, run == 0 ? &supervisor : nullptr);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(done()) << "the run did not go on archiving";
  }
  EXPECT_EQ(console.basebackupsQueued(), 1);
  EXPECT_EQ(console.basebackupsCompleted(), 1);
  EXPECT_EQ(count("the server purged binlogs after seq"), 1);
  EXPECT_EQ(count("no cold-start base backup needed"), 3);
  EXPECT_THAT(supervisor.lastError(),
              HasSubstr(strf("binlog gap — the server purged binlogs after seq %d before they were uploaded; PITR "
                             "continuity is broken before %s",
                             lastSpooled, current)));
  // The old chain's whole files reached the console; the one the tool was
  // writing when the agent went away did too when its last event closed
  // it, and is kept aside otherwise.
  for (size_t i = 0; i + 1 < behind.size(); ++i) EXPECT_TRUE(onConsole(behind[i])) << behind[i];
  const bool setAside = fs::exists(spool + "/" + behind.back() + ".unfinished");
  EXPECT_NE(setAside, onConsole(behind.back())) << behind.back();
  // The base dump lies inside the new chain, which runs on unbroken from
  // the server's earliest file.
  const std::string done = console.completion();
  const size_t at = done.find(R"("binlog_file":")");
  ASSERT_NE(at, std::string::npos) << done;
  const std::string file = done.substr(at + 15, done.find('"', at + 15) - at - 15);
  EXPECT_GE(*mysqlBinlogSeqOf(file), seq);
  std::set<int64_t> archived;
  for (const auto& b : console.binlogs()) {
    if (*mysqlBinlogSeqOf(b.name) >= seq) archived.insert(*mysqlBinlogSeqOf(b.name));
  }
  ASSERT_TRUE(archived.count(seq));
  for (int64_t n = seq; n <= *archived.rbegin(); ++n) EXPECT_TRUE(archived.count(n)) << "file_seq " << n;
}

TEST_F(MySQLPITRDB, AResetServerReusingAnArchivedNameEndsTheRun) {
  // The console holds binlog.000001 of the server's earlier life; after
  // RESET MASTER the server writes a new file of that name.
  PITRConsole console;
  console.preload("binlog.000001", "0-1-999999");
  killDumpThreads();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!root("RESET MASTER").ok() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 2; ++i) {
    insertRows(5);
    ASSERT_TRUE(root("FLUSH BINARY LOGS").ok());
  }
  EXPECT_THAT(runToItsEnd(console),
              HasSubstr("FATAL binlog name reuse — binlog.000001 is archived with first GTID 0-1-999999 but the "
                        "server's file starts with 0-1-"));
  EXPECT_TRUE(fs::exists(mysqlBinlogSpoolDir(databaseID_) + "/binlog.000001")) << "the new file is kept";
}

}  // namespace
}  // namespace pellomar::agent::pitr
