// The proof after every backup: real agents back up real PostgreSQL and
// MariaDB databases through the real console, restore each fresh dump into
// a throwaway database on its own server, compare it with the backup-time
// row counts and report; the console keeps a restore test per backup.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class VerifyRoad : public AgentFixture {
 protected:
  // A daemon that backs up `include` at once and then every `interval`.
  AgentOptions scheduled(const std::string& machine_id, const std::string& include, const std::string& interval) {
    AgentOptions o = options(machine_id);
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = include;
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.env["PELLOMAR_BACKUP_INTERVAL"] = interval;
    return o;
  }
  // Runs a --once agent to its end, expecting a clean exit and a passed
  // verification of `database`; null when it did not start.
  AgentProcess* runToPass(const AgentOptions& o, const std::string& database) {
    AgentProcess* a = start(o);
    if (a == nullptr) return nullptr;
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    if (exit.ok()) {
      EXPECT_EQ(exit->code, 0);
    }
    EXPECT_TRUE(a->wait_log("restore-verify PASS for " + database));
    return a;
  }
  // "name|success|row_count_ok|object_count_ok|dump_complete_ok|restored_table_count" per restore test.
  std::vector<std::string> restoreTests() {
    std::vector<std::string> out;
    auto rows = inst_->db().query(
        ctx(),
        "SELECT database_name || '|' || success::text || '|' || coalesce(row_count_ok::text, 'null') || '|' || "
        "coalesce(object_count_ok::text, 'null') || '|' || coalesce(dump_complete_ok::text, 'null') || '|' || "
        "coalesce(restored_table_count::text, 'null') FROM restore_tests WHERE tenant_id::text = $1 "
        "ORDER BY database_name, tested_at",
        tenant_);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (!rows.ok()) return out;
    for (const auto row : *rows) out.push_back(row.get<std::string>(0).value_or("?"));
    return out;
  }
};

TEST_F(VerifyRoad, EveryStoredBackupIsRestoredComparedAndReported) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(dbs.postgres("sales").ok());
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  ASSERT_TRUE(
      CustomerDatabases::postgres_exec("app",
                                       "CREATE TABLE items (id int PRIMARY KEY, name text); "
                                       "INSERT INTO items SELECT i, 'item ' || i FROM generate_series(1, 500) i;"
                                       "CREATE TABLE tags (id int)")
          .ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("sales",
                                               "CREATE TABLE orders (id int PRIMARY KEY, total numeric); "
                                               "INSERT INTO orders SELECT i, i * 1.5 FROM generate_series(1, 250) i")
                  .ok());
  auto seeded =
      CustomerDatabases::mariadb_in("shop",
                                    "CREATE TABLE products (id INT PRIMARY KEY, name VARCHAR(64)); "
                                    "INSERT INTO products SELECT seq, CONCAT('product ', seq) FROM seq_1_to_300");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();

  // The work directory (the agent's folder under its TMPDIR) is watched
  // while the agent runs: the round trip and the restore read the one dump
  // file, so no second copy of a dump appears beside it.
  const std::string work = inst_->dir() + "/host/agent-tmp";
  std::atomic<bool> watching{true};
  size_t most = 0;
  std::set<std::string> seen, widest;
  // A dump being written under its temporary name is the same dump; the
  // agent's lock files are not dumps.
  const auto dumpName = [](std::string n) -> std::optional<std::string> {
    if (n.ends_with(".lock")) return std::nullopt;
    if (n.ends_with(".tmp")) n.resize(n.size() - 4);
    return n;
  };
  std::thread watcher([&] {
    while (watching) {
      std::set<std::string> now;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(work, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (auto n = dumpName(it->path().filename().string())) now.insert(*n);
      }
      seen.insert(now.begin(), now.end());
      if (now.size() > most) {
        most = now.size();
        widest = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  AgentProcess* a = runToPass(once("e2e-verify-1", "app,sales,shop"), "shop");
  watching = false;
  watcher.join();
  ASSERT_NE(a, nullptr);
  std::string names;
  for (const std::string& n : widest) names += n + " ";
  EXPECT_LE(most, 1u) << "at once: " << names;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work)) {
    if (e.is_regular_file() && dumpName(e.path().filename().string())) left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_FALSE(seen.empty()) << "the watch saw the dumps";

  EXPECT_EQ(restoreTests(), (std::vector<std::string>{"app|true|true|true|null|2", "sales|true|true|true|null|1",
                                                      "shop|true|true|true|true|1"}))
      << a->log();
  // Nothing of the verification is left on the servers. Other tests verify
  // their own databases there at the same time: only these names count.
  auto pgLeft = CustomerDatabases::postgres_value(
      "postgres", "SELECT count(*)::text FROM pg_database WHERE datname ~ '^verify_(app|sales|shop)_[0-9]+$'");
  ASSERT_TRUE(pgLeft.ok()) << pgLeft.error().message();
  EXPECT_EQ(*pgLeft, "0");
  auto myLeft = CustomerDatabases::mariadb_in(
      "",
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME REGEXP '^verify_(app|sales|shop)_[0-9]+$'");
  ASSERT_TRUE(myLeft.ok()) << myLeft.error().message();
  EXPECT_EQ(*myLeft, "0\n");
}

TEST_F(VerifyRoad, APlainPostgresDumpIsRestoredThroughPsqlAndVerified) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("plainsales").ok());
  // A quote, a blank and a dot in names, and an empty table: the plain
  // text's own row counts must still match the restore.
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "plainsales",
                  "CREATE TABLE orders (id int PRIMARY KEY, note text); "
                  "INSERT INTO orders SELECT i, E'line\\nbreak ' || i FROM generate_series(1, 250) i; "
                  "CREATE SCHEMA \"odd name\"; CREATE TABLE \"odd name\".\"it's.x\" (a int); "
                  "INSERT INTO \"odd name\".\"it's.x\" VALUES (1), (2); CREATE TABLE refunds (id int)")
                  .ok());
  // The native engine is what writes plain PostgreSQL dumps here.
  AgentOptions o = once("e2e-verify-plain", "plainsales");
  o.env["PELLOMAR_AGENT_NATIVE_ENGINE"] = "require";
  AgentProcess* a = runToPass(o, "plainsales");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(
      value("SELECT b.status::text || ' ' || b.engine_used FROM backups b JOIN databases d ON d.id = b.database_id "
            "WHERE d.agent_id = $1",
            agent_id("e2e-verify-plain")),
      "success native-library");
  EXPECT_EQ(restoreTests(), (std::vector<std::string>{"plainsales|true|true|true|null|3"})) << a->log();
}

TEST_F(VerifyRoad, AnAgentWithOnlyALocalKeyProviderVerifiesToo) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("keyed").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "keyed", "CREATE TABLE notes (id int PRIMARY KEY); INSERT INTO notes SELECT generate_series(1, 120)")
                  .ok());
  auto master = platform::crypto::random_hex(32);
  ASSERT_TRUE(master.ok());
  const std::string masterFile = inst_->dir() + "/host-master.key";
  ASSERT_TRUE(platform::fs::write_file_atomic(masterFile, *master + "\n", 0600).ok());

  AgentOptions o = once("e2e-verify-kms", "keyed");
  // No backup key at all: the provider's envelope keys are the only ones.
  o.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = "";
  o.env["PELLOMAR_KMS_PROVIDER"] = "local";
  o.env["PELLOMAR_KMS_MASTER_KEY_FILE"] = masterFile;
  AgentProcess* a = runToPass(o, "keyed");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(restoreTests(), (std::vector<std::string>{"keyed|true|true|true|null|1"})) << a->log();
}

TEST_F(VerifyRoad, AReportMadeWhileTheConsoleIsDownIsStoredOnceAfterItsReturn) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("bulk").ok());
  ASSERT_TRUE(
      CustomerDatabases::postgres_exec("bulk",
                                       "CREATE TABLE blobs (id int, payload text); "
                                       "INSERT INTO blobs SELECT i, md5(i::text) FROM generate_series(1, 100000) i")
          .ok());

  AgentOptions o = scheduled("e2e-verify-queued", "bulk", "1h");
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  // The backup and its counts are stored; the console is frozen at once,
  // before the verification that follows can end, and then killed, so the
  // verification's report finds no console.
  ASSERT_TRUE(a->wait_log("row-count manifest reported for bulk")) << a->log();
  const std::string url = inst_->console().base_url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  ASSERT_EQ(::kill(inst_->console().pid(), SIGSTOP), 0);
  inst_->kill_console();
  ASSERT_TRUE(a->wait_log("restore-verify: could not report result for bulk")) << a->log();
  EXPECT_TRUE(a->wait_log("restore-verify PASS for bulk"));

  ASSERT_TRUE(inst_->start_console(port).ok());
  ASSERT_TRUE(a->wait_log("reconciled queued report: restore-test")) << a->log();
  const std::string count =
      "SELECT count(*)::text FROM restore_tests WHERE database_name = 'bulk' AND tenant_id::text = $1";
  EXPECT_EQ(value(count, tenant_), "1");
  EXPECT_EQ(restoreTests(), (std::vector<std::string>{"bulk|true|true|true|null|1"}));
  // Later heartbeats reach the console and send nothing again.
  const std::string beats = "SELECT last_seen_at::text FROM agents WHERE id = $1";
  const std::string before = value(beats, agent_id("e2e-verify-queued"));
  std::string after = before;
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while (after == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = value(beats, agent_id("e2e-verify-queued"));
  }
  EXPECT_NE(after, before);
  EXPECT_EQ(value(count, tenant_), "1");
}

TEST_F(VerifyRoad, ARequestedRestoreTestRunsWithTheNextBackupAndEndsTheReview) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  auto seeded = CustomerDatabases::mariadb_in("shop",
                                              "CREATE TABLE products (id INT PRIMARY KEY); "
                                              "INSERT INTO products SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();

  AgentOptions o = scheduled("e2e-verify-review", "shop", "5s");
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  const std::string count =
      "SELECT count(*)::text FROM restore_tests WHERE database_name = 'shop' AND tenant_id::text = $1";
  ASSERT_EQ(wait_value(count, tenant_, "1"), "1") << a->log();
  // Later backups of the same process are within the 20 hours: they are
  // not verified, until the console asks for a restore test.
  ASSERT_TRUE(a->wait_log("backup success for shop", kGenerousWait));
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE databases SET lifecycle_status = 'needs_review' WHERE name = 'shop' "
                               "AND tenant_id::text = $1",
                               tenant_)
                  .ok());
  EXPECT_EQ(wait_value(count, tenant_, "2"), "2") << a->log();
  EXPECT_EQ(wait_value("SELECT lifecycle_status::text FROM databases WHERE name = 'shop' AND tenant_id::text = $1",
                       tenant_, "active"),
            "active");
}

TEST_F(VerifyRoad, AKilledVerificationIsSweptAtTheNextStartAndOthersStay) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("bulk").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "bulk",
                  "CREATE TABLE blobs (id int, payload text); "
                  "INSERT INTO blobs SELECT i, string_agg(md5(random()::text), '') FROM generate_series(1, 100000) i, "
                  "generate_series(1, 8) j GROUP BY i")
                  .ok());
  // Databases of the reserved prefix that this agent did not make.
  ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "CREATE DATABASE \"verify_x\nkeep\"").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "CREATE DATABASE verify_foreign_1700000000123456789").ok());
  struct dropForeign {
    ~dropForeign() {
      (void)CustomerDatabases::postgres_exec("postgres", "DROP DATABASE IF EXISTS \"verify_x\nkeep\"");
      (void)CustomerDatabases::postgres_exec("postgres", "DROP DATABASE IF EXISTS verify_foreign_1700000000123456789");
    }
  } cleanup;

  AgentOptions o = scheduled("e2e-verify-kill", "bulk", "1h");
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->wait_log("restore-verify: starting for bulk")) << a->log();
  // Killed while its throwaway database exists.
  std::string left;
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while (left.empty() && std::chrono::steady_clock::now() < until) {
    auto v = CustomerDatabases::postgres_value(
        "postgres",
        "SELECT coalesce(max(datname), '') FROM pg_database WHERE datname LIKE 'verify\\_bulk\\_%' ESCAPE '\\'");
    if (v.ok()) left = *v;
    if (left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(left.empty()) << a->log();
  a->process().kill_hard();

  AgentOptions again = options("e2e-verify-kill");
  again.env["PELLOMAR_DISCOVERY_INCLUDE"] = "bulk";
  AgentProcess* b = start(again);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->wait_log("restore-verify: sweeping leftover Postgres throwaway DB " + left)) << b->log();
  EXPECT_TRUE(b->wait_log("restore-verify: leaving verify_foreign_1700000000123456789: not created by this agent"));
  // The line feed in a name cannot start a log line of its own.
  EXPECT_TRUE(b->wait_log("restore-verify: leaving verify_x\\nkeep: not created by this agent")) << b->log();
  // The drop follows its log line.
  std::string gone;
  const auto dropBy = std::chrono::steady_clock::now() + kGenerousWait;
  do {
    auto v = CustomerDatabases::postgres_value("postgres",
                                               "SELECT count(*)::text FROM pg_database WHERE datname = '" + left + "'");
    ASSERT_TRUE(v.ok()) << v.error().message();
    gone = *v;
    if (gone != "0") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (gone != "0" && std::chrono::steady_clock::now() < dropBy);
  EXPECT_EQ(gone, "0") << b->log();
  auto stay =
      CustomerDatabases::postgres_value("postgres",
                                        "SELECT count(*)::text FROM pg_database WHERE datname IN (E'verify_x\\nkeep', "
                                        "'verify_foreign_1700000000123456789')");
  ASSERT_TRUE(stay.ok());
  EXPECT_EQ(*stay, "2");
}

}  // namespace
}  // namespace pellomar::e2e
