// The backup road as a whole: real agents dump real PostgreSQL and MariaDB
// databases, encrypt them with their own keys and stream them through the
// real console onto the directory target that the setup tool made; the
// console checks what it stored. Every artifact is read back with the
// agent's own decrypting reader and restored into a fresh database.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/pg/conn.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/support/s3_fixture.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

// Shared base of the tests below. Each test seeds databases, runs one or more agents against the
// console and then reads the outcome from the console's own tables through `backups`, so the
// checks rest on what was recorded as well as on what the agent logged.
class BackupRoad : public AgentFixture {
 protected:
  // "id|database|status|size" of the agent's backups, newest last.
  std::vector<std::vector<std::string>> backups(const std::string& agent) {
    // Each entry has six strings, which the tests address by index: 0 backup id, 1 database name,
    // 2 status, 3 size in bytes as text, 4 error message, 5 storage path.
    std::vector<std::vector<std::string>> out;
    // Ordering by creation time first lets a caller treat the entries past an earlier count as the
    // newer ones. The database name breaks ties between rows created at the same moment.
    auto rows = inst_->db().query(ctx(),
                                  "SELECT b.id::text, d.name, b.status, b.size_bytes::text, b.error_message, "
                                  "b.storage_path FROM backups b JOIN databases d ON d.id = b.database_id "
                                  "WHERE d.agent_id = $1 ORDER BY b.created_at, d.name",
                                  agent);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    // A failed query has already been recorded as a test failure; returning the empty list keeps
    // the loop from reading a result that does not exist.
    if (!rows.ok()) return out;
    for (const auto row : *rows) {
      std::vector<std::string> r;
      // A column without a value becomes "?", so a row always has six entries and indexing it
      // cannot run past the end.
      for (int i = 0; i < 6; ++i) r.push_back(row.get<std::string>(i).value_or("?"));
      out.push_back(std::move(r));
    }
    return out;
  }
};

// Runs one agent twice over three databases. The first run's artifacts are compared with their
// rows, restored, and fetched through both download routes; the second run shows that a schedule
// hour holds back one database and leaves the other two alone.
TEST_F(BackupRoad, OnceBacksUpEveryDatabaseAndWhatItStoredRestores) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(dbs.postgres("sales").ok());
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  ASSERT_TRUE(
      CustomerDatabases::postgres_exec("app",
                                       "CREATE TABLE items (id int PRIMARY KEY, name text); "
                                       "INSERT INTO items SELECT i, 'item ' || i FROM generate_series(1, 1000) i")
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

  // The second argument names the databases the agent may discover, so others on the same servers
  // do not add rows to the counts below.
  AgentProcess* a = start(once("e2e-road-1", "app,sales,shop"));
  ASSERT_NE(a, nullptr);
  auto exit = a->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_EQ(exit->code, 0) << a->log();
  EXPECT_TRUE(a->wait_log("--once: single cycle complete, exiting"));

  const std::string agent = agent_id("e2e-road-1");
  auto rows = backups(agent);
  ASSERT_EQ(rows.size(), 3u);
  // Maps a database name to its artifact's path. The loop below fills it and the restore steps
  // look files up by name.
  std::map<std::string, std::string> byName;
  for (const auto& r : rows) {
    EXPECT_EQ(r[2], "success") << r[1] << ": " << r[4];
    // The recorded path is relative to the storage target, with the tenant as its directory;
    // `artifact` gives the place on disk.
    EXPECT_EQ(r[5], tenant_ + "/" + r[0] + ".backup");
    const std::string file = artifact(r[0]);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(std::to_string(st.st_size), r[3]) << r[1];
    // The mask 07777 drops the file type bits from `st_mode` and keeps the permission bits with
    // setuid, setgid and sticky, so an unexpected special bit would fail the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << r[1];
    byName[r[1]] = file;
  }

  // Each artifact, decrypted with the agent's key, restores into a fresh
  // database with the rows it was made from.
  const std::string key = a->encryption_key_file();
  // Owns the databases made for the restores, apart from `dbs` which holds the sources. A restore
  // therefore cannot pass by finding the rows that were there before.
  CustomerDatabases restored;
  for (const auto& [name, table, rowsWant] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"app", "items", "1000"}, {"sales", "orders", "250"}}) {
    const std::string fresh = "restored_" + name;
    ASSERT_TRUE(restored.postgres(fresh).ok());
    // The decrypting reader, key file, artifact and database URL are handed over as positional
    // parameters, so the script text never contains them. `--exit-on-error` matters because
    // pg_restore otherwise carries on past failed statements, and `--no-owner` leaves the restored
    // objects with the connecting user.
    auto st = pipeline("\"$1\" \"$2\" \"$3\" | pg_restore --no-owner --exit-on-error -d \"$4\"",
                       {decrypt_binary(), key, byName[name], CustomerDatabases::postgres_url(fresh)});
    ASSERT_TRUE(st.ok()) << name << ": " << st.error().message();
    auto n = CustomerDatabases::postgres_value(fresh, "SELECT count(*)::text FROM " + table);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, rowsWant) << name;
  }
  ASSERT_TRUE(restored.mariadb_database("restored_shop").ok());
  auto env = customer_server_env();
  ASSERT_TRUE(env.ok());
  // The MariaDB dump is SQL text fed to the client. With `-c` and `-f`, zstd copies input it does
  // not recognise unchanged, so this pipeline takes a compressed dump as well as a plain one.
  auto st = pipeline(
      "\"$1\" \"$2\" \"$3\" | zstd -dcf | mariadb --host \"$4\" --port \"$5\" --protocol TCP --user \"$6\" "
      "--database=restored_shop",
      {decrypt_binary(), key, byName["shop"], (*env)["MYSQL_HOST"], (*env)["MYSQL_PORT"], (*env)["MYSQL_USER"]});
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto n = CustomerDatabases::mariadb_in("restored_shop", "SELECT count(*) FROM products");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The client's output is compared as it comes, hence the newline after the number.
  EXPECT_EQ(*n, "300\n");

  // Every artifact comes back through both download routes exactly as it
  // was stored, the operator's copy dated by the backup's completion; the
  // agent's copy restores like the stored file.
  const std::vector<std::string> keyFiles = a->agent_key_files();
  // Exactly one key file must exist, or taking the front one below could pick a key that belongs
  // to another agent.
  ASSERT_EQ(keyFiles.size(), 1u);
  auto agentKey = platform::fs::read_file(keyFiles.front(), 4096);
  ASSERT_TRUE(agentKey.ok()) << agentKey.error().message();
  // White space around the key, such as a final newline in the file, must go before the value is
  // sent as a header.
  const std::string ownKey(platform::text::trim_space(*agentKey));
  platform::http::Client client;
  for (const auto& r : rows) {
    SCOPED_TRACE(r[1]);
    auto stored = platform::fs::read_file(artifact(r[0]), 64 << 20);
    ASSERT_TRUE(stored.ok());
    auto byOperator = admin_->get("/admin/backups/" + r[0] + "/download");
    ASSERT_TRUE(byOperator.ok()) << byOperator.error().message();
    EXPECT_EQ(byOperator->status, 200) << byOperator->body;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binary artifacts, as
    // EXPECT_EQ would.
    EXPECT_TRUE(byOperator->body == *stored);
    // PostgreSQL builds the date in the form HTTP uses for Last-Modified. `Dy` and `Mon` without
    // the TM prefix give English names whatever the server's locale, and the conversion to UTC
    // makes the literal GMT true.
    auto completed = inst_->db().query_value<std::string>(
        ctx(),
        "SELECT to_char(completed_at AT TIME ZONE 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"') FROM backups "
        "WHERE id = $1::uuid",
        r[0]);
    ASSERT_TRUE(completed.ok());
    EXPECT_EQ(byOperator->headers.get("Last-Modified"), *completed);

    // The agent's route gets two credentials: the shared API key and the key this agent holds for
    // itself. The operator's request above went through the signed-in `admin_` session instead.
    platform::http::ClientRequest req;
    req.url = inst_->console().base_url() + "/api/v1/agent/backups/" + r[0] + "/download";
    req.headers.add("X-API-Key", key_);
    req.headers.add("X-Agent-Key", ownKey);
    auto byAgent = client.send(ctx(), req, 64 << 20);
    ASSERT_TRUE(byAgent.ok()) << byAgent.error().message();
    EXPECT_EQ(byAgent->status, 200) << byAgent->body;
    EXPECT_TRUE(byAgent->body == *stored);
  }
  const std::string downloaded = inst_->dir() + "/downloaded-app.backup";
  {
    platform::http::ClientRequest req;
    // The backup id is recovered from the artifact's file name: the stem of "<id>.backup" is the
    // id.
    req.url =
        inst_->console().base_url() + "/api/v1/agent/backups/" + fs::path(byName["app"]).stem().string() + "/download";
    req.headers.add("X-API-Key", key_);
    req.headers.add("X-Agent-Key", ownKey);
    auto app = client.send(ctx(), req, 64 << 20);
    ASSERT_TRUE(app.ok() && app->status == 200);
    ASSERT_TRUE(platform::fs::write_file_atomic(downloaded, app->body, 0600).ok());
  }
  // A new database name is needed, because "restored_app" already holds the table and
  // `--exit-on-error` would stop at creating it again.
  ASSERT_TRUE(restored.postgres("redownloaded_app").ok());
  st = pipeline("\"$1\" \"$2\" \"$3\" | pg_restore --no-owner --exit-on-error -d \"$4\"",
                {decrypt_binary(), key, downloaded, CustomerDatabases::postgres_url("redownloaded_app")});
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto again_n = CustomerDatabases::postgres_value("redownloaded_app", "SELECT count(*)::text FROM items");
  ASSERT_TRUE(again_n.ok());
  EXPECT_EQ(*again_n, "1000");

  // A fixed hour other than the current one, with a recent success: the
  // next run skips that database and backs up the others.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // Twelve hours away is as far from the present hour as the clock allows, so the hour turning
  // during the test cannot make it match. At 15 UTC this gives 27 % 24 = 3.
  const int other = (utc.tm_hour + 12) % 24;
  // Written straight into the table and limited to "app"; "sales" and "shop" keep their schedule
  // and serve as the control.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE databases SET backup_schedule_hour = $1 WHERE agent_id = $2 AND name = 'app'",
                               other, agent)
                  .ok());
  // Started under the same name, the agent continues with the same databases and history. The
  // success recorded for "app" in the first run is what allows the skip.
  AgentProcess* again = start(once("e2e-road-1", "app,sales,shop"));
  ASSERT_NE(again, nullptr);
  auto second = again->wait_exit();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->code, 0) << again->log();
  EXPECT_TRUE(again->wait_log("skipping backup for app: backup_schedule_window"));
  auto after = backups(agent);
  // Three rows from the first run and two from this one.
  ASSERT_EQ(after.size(), 5u);
  std::multiset<std::string> names;
  // The list is oldest first, so the entries from index 3 on belong to the second run. A multiset
  // keeps duplicates, so "sales" backed up twice would not pass for "sales" and "shop".
  for (size_t i = 3; i < after.size(); ++i) {
    names.insert(after[i][1]);
    EXPECT_EQ(after[i][2], "success") << after[i][1] << ": " << after[i][4];
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"sales", "shop"}));
}

// Takes the console away in the middle of an upload and brings it back. The agent must keep the
// failed completion queued and deliver it afterwards, leaving the backup row as failed instead of
// pending, and no artifact on disk.
TEST_F(BackupRoad, ReportLostToACrashedConsoleArrivesAfterItsReturn) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("bulk").ok());
  // Eight md5 strings of 32 digits make 256 characters a row, so 100000 rows carry 25.6 million
  // characters of payload, far more than a short burst of sending can finish.
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "bulk",
                  "CREATE TABLE blobs (id int, payload text); "
                  "INSERT INTO blobs SELECT i, string_agg(md5(random()::text), '') FROM generate_series(1, 100000) i, "
                  "generate_series(1, 8) j GROUP BY i")
                  .ok());

  // Built from `options` and not `once`: this agent has to outlive the failed cycle to report it
  // later. The hour between cycles keeps a second backup from adding a row while the test waits
  // for exactly one.
  AgentOptions o = options("e2e-road-crash");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "bulk";
  o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
  o.env["PELLOMAR_BACKUP_INTERVAL"] = "1h";
  // An agent started through `on_another_host` sends its dump through the console here, which is
  // the path this test interrupts. Without it, as in the direct-write test below, the agent writes
  // the directory itself.
  AgentProcess* a = start(on_another_host(o));
  ASSERT_NE(a, nullptr);
  // The console is frozen once the start decision is answered and the dump
  // runs, so the upload that goes with it cannot finish however fast the
  // disk is; it is killed while the agent sends.
  ASSERT_TRUE(a->wait_log("backup via pg_dump client"));
  // The port is read before the kill because the restarted console must listen on the same one;
  // the running agent keeps the URL it was started with. A base URL ending in ":8080" yields 8080.
  const std::string url = inst_->console().base_url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // SIGSTOP halts the process but leaves its sockets open. The agent can still send until the
  // kernel's buffers are full, then it blocks without seeing an error.
  ASSERT_EQ(::kill(inst_->console().pid(), SIGSTOP), 0);
  EXPECT_TRUE(a->wait_log("uploading bulk (encrypted, as it is dumped)..."));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Now the connection really breaks, and the agent's blocked upload turns into a failure.
  inst_->kill_console();

  EXPECT_TRUE(a->wait_log("upload failed for bulk"));
  // The completion report cannot be delivered either, as the console is gone. Waiting for this
  // line before the restart makes sure the queue is what carries the report.
  EXPECT_TRUE(a->wait_log("warning: backup completion failed for bulk queued for reconcile"));
  ASSERT_TRUE(inst_->start_console(port).ok());

  const std::string agent = agent_id("e2e-road-crash");
  // A steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  std::vector<std::vector<std::string>> rows;
  while (std::chrono::steady_clock::now() < until) {
    rows = backups(agent);
    // The row stays "pending" until the queued report arrives. On a timeout the loop simply ends,
    // and the assertions below show the state that was reached.
    if (rows.size() == 1 && rows[0][2] != "pending") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "failed");
  EXPECT_NE(rows[0][4].find("upload"), std::string::npos) << rows[0][4];
  // The backup id in this line ties the delivered report to the very row that was checked.
  EXPECT_TRUE(a->wait_log("reconciled queued backup completion: " + rows[0][0] + " status=failed"));
  EXPECT_FALSE(fs::exists(artifact(rows[0][0])));
}

// An agent that can reach the target's directory writes the artifact there itself. Both logs are
// searched to show that no upload took place, and the stored file must match its row and restore.
TEST_F(BackupRoad, TheAgentWritesTheConsoleHostsDirectoryItself) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("direct").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "direct", "CREATE TABLE notes (id int PRIMARY KEY); INSERT INTO notes SELECT generate_series(1, 400)")
                  .ok());
  AgentProcess* a = start(once("e2e-road-direct", "direct"));
  ASSERT_NE(a, nullptr);
  auto exit = a->wait_exit();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 0) << a->log();
  EXPECT_TRUE(a->wait_log("storage target: direct-write enabled (type=local mode=backend prefix=" + tenant_ + "/"));
  EXPECT_TRUE(a->wait_log("direct write complete for direct"));
  // No upload through the console, from the dump's file or as it is made.
  EXPECT_EQ(a->log().find("(encrypted)..."), std::string::npos) << a->log();
  // The streaming upload logs "(encrypted, as it is dumped)...", where the bracket does not close
  // after "encrypted", so the search above would miss it. Both searches come after the agent's
  // exit, when its log can gain no more lines.
  EXPECT_EQ(a->log().find("uploading direct (encrypted"), std::string::npos) << a->log();
  // The same from the console's side: its upload handler left no trace.
  EXPECT_EQ(inst_->console_log().find("[agent-backup-upload]"), std::string::npos);

  auto rows = backups(agent_id("e2e-road-direct"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "success") << rows[0][4];
  EXPECT_EQ(rows[0][5], tenant_ + "/" + rows[0][0] + ".backup");
  struct stat st {};
  ASSERT_EQ(::stat(artifact(rows[0][0]).c_str(), &st), 0);
  EXPECT_EQ(std::to_string(st.st_size), rows[0][3]);
  CustomerDatabases restored;
  // `restoredRows` returns the row count of the named table as text, after restoring the artifact
  // with the agent's key into the new database.
  EXPECT_EQ(restoredRows(restored, a->encryption_key_file(), artifact(rows[0][0]), "restored_direct", "notes"), "400");
}

// The same direct write towards an S3 server: the agent puts the object through a presigned
// request. Size, path and content are then checked against the row and a restore.
TEST_F(BackupRoad, AnS3TargetIsWrittenThroughAPresignedPut) {
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(saveS3Target(*server), "/admin/storage?success=saved");
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("presigned").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("presigned",
                                               "CREATE TABLE n (id int); INSERT INTO n SELECT generate_series(1, 250)")
                  .ok());
  AgentProcess* a = start(once("e2e-road-presigned", "presigned"));
  ASSERT_NE(a, nullptr);
  auto exit = a->wait_exit();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 0) << a->log();
  EXPECT_TRUE(a->wait_log("storage target: direct-write enabled (type=s3 mode=presigned"));
  EXPECT_TRUE(a->wait_log("direct write complete for presigned"));
  // No upload through the console, from the dump's file or as it is made.
  EXPECT_EQ(a->log().find("(encrypted)..."), std::string::npos) << a->log();
  EXPECT_EQ(a->log().find("uploading presigned (encrypted"), std::string::npos) << a->log();

  auto rows = backups(agent_id("e2e-road-presigned"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "success") << rows[0][4];
  const std::string key = tenant_ + "/" + rows[0][0] + ".backup";
  EXPECT_EQ(rows[0][5], key);

  // The object on the S3 server, read back with the agent's key, restores.
  auto bytes = s3Object(*server, key);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(std::to_string(bytes->size()), rows[0][3]);
  // The stream that writes this file is a temporary, so it is flushed and closed by the end of its
  // statement, before the restore opens the file.
  const std::string file = inst_->dir() + "/presigned.backup";
  { std::ofstream(file, std::ios::binary) << *bytes; }
  CustomerDatabases restored;
  EXPECT_EQ(restoredRows(restored, a->encryption_key_file(), file, "restored_presigned", "n"), "250");
}

// Follows two databases on a bucket with object lock through three changes of policy: 30 days,
// kept forever, and one day. It covers the lock headers on each PUT, the audit entries for writes
// without lock, prune's refusal and the compliance exports. The stages build on one another's
// rows, so their order matters.
TEST_F(BackupRoad, ALockedBucketIsWrittenUnderEachDatabasesRetentionAndPruneLeavesLockedObjects) {
  test::S3StandIn s3;
  EXPECT_EQ(submit("/admin/storage", "/admin/storage",
                   {{"kind", "s3"},
                    {"s3_endpoint", s3.endpoint()},
                    {"s3_bucket", s3.bucket()},
                    {"s3_region", "us-east-1"},
                    {"s3_access_key", "AK"},
                    {"s3_secret_key", "SK"},
                    {"worm_retention_mode", "COMPLIANCE"}}),
            "/admin/storage?success=saved");
  // The form sent a retention mode and no separate switch; the console has to set the lock flag
  // itself.
  EXPECT_EQ(value("SELECT s3_object_lock_enabled::text FROM storage_targets WHERE tenant_id = $1::uuid", tenant_),
            "true");
  CustomerDatabases dbs;
  for (const char* name : {"kept", "forever"}) {
    ASSERT_TRUE(dbs.postgres(name).ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec(name, "CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2)").ok());
  }
  const std::string agent = agent_id("e2e-road-locked");
  // The PUTs of the stand-in that stored `backup`'s object.
  const auto putsOf = [&](const std::string& backup) {
    std::vector<test::S3StandIn::Recorded> out;
    for (const auto& q : s3.requests()) {
      // Matching the end of the path ignores whatever stands before the object's key, such as a
      // bucket name.
      if (q.method == "PUT" && q.path.ends_with("/" + tenant_ + "/" + backup + ".backup")) out.push_back(q);
    }
    return out;
  };
  // Runs the agent once over `include` and returns its new backups; the
  // moments before and after bound when the console signed its writes.
  TimePoint before, after;
  // How many rows earlier runs have already returned. After the first run it is 2; the second run
  // then sees 3 rows and returns the last one. This relies on the rows being oldest first and on
  // none being removed between runs.
  size_t seen = 0;
  const auto run = [&](const std::string& include) {
    before = platform::base::real_clock().now();
    AgentProcess* a = start(once("e2e-road-locked", include));
    EXPECT_NE(a, nullptr);
    if (a != nullptr) {
      auto exit = a->wait_exit();
      EXPECT_TRUE(exit.ok() && exit->code == 0) << a->log();
      // Checked after every run, since a direct write would go past the console and its lock
      // headers.
      EXPECT_EQ(a->log().find("direct write complete"), std::string::npos) << a->log();
    }
    after = platform::base::real_clock().now();
    auto rows = backups(agent);
    std::vector<std::vector<std::string>> fresh(rows.begin() + static_cast<std::ptrdiff_t>(seen), rows.end());
    seen = rows.size();
    return fresh;
  };

  // A locked bucket offers no direct write: both artifacts go through the
  // console, each PUT with the operator's mode, the retain-until date of
  // the database's 30 days and the checksum S3 demands for locked writes.
  auto first = run("kept,forever");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(
      inst_->console().wait_log("[agent-storage-target] object lock enabled (kind=s3): forcing upload mode (404)"));
  for (const auto& r : first) {
    SCOPED_TRACE(r[1]);
    EXPECT_EQ(r[2], "success") << r[4];
    const auto puts = putsOf(r[0]);
    // A single PUT per backup: a retry or a second write would show up as another entry.
    ASSERT_EQ(puts.size(), 1u);
    const auto& put = puts[0];
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.headers.get("x-amz-object-lock-mode"), "COMPLIANCE");
    auto until = platform::text::parse_rfc3339(put.headers.get("x-amz-object-lock-retain-until-date"));
    ASSERT_TRUE(until.ok()) << put.headers.get("x-amz-object-lock-retain-until-date");
    // The header may carry whole seconds while `before` has fractions. With `before` at 12:00:00.7
    // and signing at 12:00:00.9, a date cut to 12:00:00 would fall below the bound unless that is
    // floored too. The upper bound needs no rounding, because cutting only lowers the date. Both
    // use calendar days, which can differ from 30 times 24 hours across a clock change.
    EXPECT_GE(*until, std::chrono::floor<std::chrono::seconds>(base::add_calendar_days_local(before, 30)));
    EXPECT_LE(*until, base::add_calendar_days_local(after, 30));
    // Without this check, a missing header and an empty recorded sum would count as equal. The
    // next line compares the header with the sum of the body that arrived.
    EXPECT_FALSE(put.headers.get("Content-MD5").empty());
    EXPECT_EQ(put.headers.get("Content-MD5"), put.body_md5_base64);
    auto object = s3.object(tenant_ + "/" + r[0] + ".backup");
    ASSERT_TRUE(object);
    EXPECT_EQ(std::to_string(object->size()), r[3]);
  }
  // Both databases were locked, so the audit log must not yet hold a skipped lock; the later check
  // for exactly one entry depends on this.
  EXPECT_EQ(value("SELECT count(*)::text FROM audit_log WHERE tenant_id = $1::uuid AND action = 'worm_lock_skipped'",
                  tenant_),
            "0");

  // A database kept forever is written without lock, and the console
  // records why.
  ASSERT_TRUE(
      inst_->db()
          .exec_params(ctx(), "UPDATE databases SET retention_days = 0 WHERE agent_id = $1 AND name = 'forever'", agent)
          .ok());
  auto second = run("forever");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0][2], "success") << second[0][4];
  const auto puts = putsOf(second[0][0]);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].status, 200);
  // A write without lock carries neither of the two lock headers, although the target still has
  // its COMPLIANCE mode.
  EXPECT_EQ(puts[0].headers.get("x-amz-object-lock-mode"), "");
  EXPECT_EQ(puts[0].headers.get("x-amz-object-lock-retain-until-date"), "");
  const std::string forever = value("SELECT id::text FROM databases WHERE agent_id = $1 AND name = 'forever'", agent);
  auto entries = inst_->db().query(ctx(),
                                   "SELECT details->>'database_id', details->>'reason', actor IS NULL FROM audit_log "
                                   "WHERE tenant_id = $1::uuid AND action = 'worm_lock_skipped'",
                                   tenant_);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  std::vector<std::string> got;
  for (const auto row : *entries) {
    // Each audit row becomes one string, so a single comparison below covers the number of
    // entries, the database, the reason and the absence of an actor.
    got.push_back(row.get<std::string>(0).value_or("?") + "|" + row.get<std::string>(1).value_or("?") + "|" +
                  (row.get<bool>(2).value_or(false) ? "no actor" : "actor"));
  }
  EXPECT_EQ(got, std::vector<std::string>{forever + "|retention_days_zero|no actor"});

  // With a shorter policy the older object of "forever" is expired but
  // still under its lock: prune leaves object and row and says why.
  std::string locked;
  // Picks the backup of "forever" from the first run, the one written while its retention was
  // still 30 days. The backup from the second run has no lock and would not do here.
  for (const auto& r : first) {
    if (r[1] == "forever") locked = r[0];
  }
  ASSERT_FALSE(locked.empty());
  ASSERT_TRUE(
      inst_->db()
          .exec_params(ctx(), "UPDATE databases SET retention_days = 1 WHERE agent_id = $1 AND name = 'forever'", agent)
          .ok());
  // Moving the completion back two days puts the backup past the new limit of one day, while the
  // lock date on the object, about 30 days ahead, stays as it was. The second backup of "forever"
  // is still fresh, which is why prune reports 0 pruned and 1 skipped.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE backups SET completed_at = completed_at - interval '2 days' WHERE id = $1::uuid",
                               locked)
                  .ok());
  EXPECT_EQ(submit("/admin/retention", "/admin/retention/prune", {}),
            "/admin/retention?success=pruned&pruned=0&skipped=1");
  EXPECT_TRUE(s3.object(tenant_ + "/" + locked + ".backup"));
  EXPECT_EQ(value("SELECT prune_reason FROM backups WHERE id = $1::uuid", locked), "");
  // The expected text has the key order and spacing in which PostgreSQL prints jsonb: shorter keys
  // first, so "Reason" comes before "BackupID" and "Database", which are equally long and sorted
  // by bytes. The condition on `actor` selects the prune an operator started.
  EXPECT_EQ(value("SELECT details->>'skipped_detail' FROM audit_log WHERE tenant_id = $1::uuid AND "
                  "action = 'retention.prune' AND actor IS NOT NULL",
                  tenant_),
            R"([{"Reason": "object_locked", "BackupID": ")" + locked + R"(", "Database": "forever"}])");
  EXPECT_EQ(value("SELECT (count(*) > 0)::text FROM audit_log WHERE action = 'worm_lock_skipped' AND "
                  "details->>'reason' = 'prune_object_locked' AND details->>'backup_id' = $1",
                  locked),
            "true");

  // Compliance asks the stand-in for the lock of each newest artifact; the
  // report's checksum covers the exact bytes of its list, and one altered
  // audit row shows as a broken chain in both exports.
  const auto download = [&](const std::string& path) {
    auto got = admin_->get(path);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message());
    // An empty text makes the searches that follow fail in the ordinary way, without touching a
    // response that never came.
    if (!got.ok()) return std::string();
    EXPECT_EQ(got->status, 200) << got->body;
    return got->body;
  };
  const auto line = [](const std::string& csv, const std::string& name) {
    // The leading newline and trailing comma make the name match a whole first cell, never part of
    // a longer name. In "h\nkept,1\nx" the match is at 1 and the next newline at 8, so 6
    // characters from index 2 give "kept,1". On the last line without a newline, the oversized
    // length is cut at the end of the text.
    const size_t at = csv.find("\n" + name + ",");
    return at == std::string::npos ? std::string() : csv.substr(at + 1, csv.find('\n', at + 1) - at - 1);
  };
  std::string csv = download("/admin/compliance/export.csv");
  EXPECT_NE(line(csv, "kept").find(",locked,COMPLIANCE,"), std::string::npos) << csv;
  // The newest artifact decides: "forever" was last written without lock, so it reads as unlocked
  // although its older object is still locked.
  EXPECT_NE(line(csv, "forever").find(",unlocked,,"), std::string::npos) << csv;
  // The "ok" in this cell is the verdict on the audit chain; the same cell turns to "broken" after
  // the change below.
  EXPECT_NE(line(csv, "kept").find(",ok,,ungeprueft"), std::string::npos) << csv;
  std::string json = download("/admin/compliance/export.json");
  // `"databases":` is 12 characters long, so `from` is the first byte of the list and `to` the
  // byte after its end. In `{"databases":[],"checksum":` they are 13 and 15, and the hashed text
  // is "[]". Parsing and printing the list again could change its bytes and with them the sum.
  const size_t from = json.find("\"databases\":") + 12, to = json.find(",\"checksum\":");
  ASSERT_LT(from, to) << json;
  EXPECT_NE(json.find("\"value\":\"" + platform::crypto::sha256_hex(json.substr(from, to - from)) + "\""),
            std::string::npos);
  // Changed directly in the table, past the console, on the tenant's audit row with the lowest id.
  // Both exports are fetched afresh afterwards, so they have to check the chain again.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE audit_log SET action = action || '.altered' WHERE id = "
                               "(SELECT min(id) FROM audit_log WHERE tenant_id = $1::uuid)",
                               tenant_)
                  .ok());
  csv = download("/admin/compliance/export.csv");
  EXPECT_NE(line(csv, "kept").find(",broken,,"), std::string::npos) << csv;
  EXPECT_NE(download("/admin/compliance/export.json").find("\"audit_chain_ok\":\"broken\""), std::string::npos);
}

// Queues a second request for a database while the first one's backup is held up. One backup must
// settle both: the first request ends as completed, the second as superseded, with a single row in
// the backups table.
TEST_F(BackupRoad, AClaimedRequestCompletesAndSupersedesTheNextOne) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("ondemand").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("ondemand", "CREATE TABLE t (id int); INSERT INTO t VALUES (1)").ok());
  // The dump waits for this lock, so the second request is queued while
  // the first one's backup runs, however fast the machine is.
  auto holder = platform::pg::Conn::connect(ctx(), CustomerDatabases::postgres_url("ondemand"));
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  // ACCESS EXCLUSIVE conflicts with the ACCESS SHARE lock pg_dump takes on each table it dumps.
  // The lock lasts as long as this transaction, so `holder` must stay connected and uncommitted
  // until the second request is in.
  ASSERT_TRUE(holder->exec(ctx(), "BEGIN; LOCK TABLE t IN ACCESS EXCLUSIVE MODE").ok());

  AgentOptions o = options("e2e-road-ondemand");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "ondemand";
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  const std::string agent = agent_id("e2e-road-ondemand");
  // The request names the database by tenant and name, so the test waits until the agent has
  // discovered it and the console has its row.
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM databases WHERE agent_id = $1", agent, "1"), "1") << a->log();
  auto first = inst_->db().query_value<std::string>(
      ctx(),
      "INSERT INTO backup_requests (tenant_id, database_name) VALUES ($1::uuid, 'ondemand') RETURNING request_id::text",
      tenant_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string status = "SELECT status FROM backup_requests WHERE request_id = $1::uuid";
  // Once claimed, the first request is no longer waiting, so the one inserted next is separate
  // work and not a double of it.
  ASSERT_EQ(wait_value(status, *first, "claimed"), "claimed") << a->log();
  EXPECT_TRUE(a->wait_log("backup-request: starting on-demand backup for ondemand (request " + *first));
  auto second = inst_->db().query_value<std::string>(
      ctx(),
      "INSERT INTO backup_requests (tenant_id, database_name) VALUES ($1::uuid, 'ondemand') RETURNING request_id::text",
      tenant_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Releases the table, and the waiting dump goes on.
  ASSERT_TRUE(holder->exec(ctx(), "COMMIT").ok());

  EXPECT_EQ(wait_value(status, *first, "completed"), "completed") << a->log();
  EXPECT_EQ(wait_value(status, *second, "superseded"), "superseded") << a->log();
  EXPECT_TRUE(a->wait_log("backup-request: on-demand backup for ondemand succeeded in"));
  auto rows = backups(agent);
  // No second dump was made for the superseded request.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "success") << rows[0][4];
}

// Two agents with different upload options meet the same console: one whose dump exceeds the
// multipart threshold still sends a single stream, and one set to deduplicate fails because the
// chunk routes are not there.
TEST_F(BackupRoad, ThisConsoleGetsLargeDumpsInOnePutAndRefusesChunks) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("large").ok());
  // Random text does not compress: the dump stays above 1 MiB.
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "large",
                  "CREATE TABLE blobs (id int, payload text); "
                  "INSERT INTO blobs SELECT i, md5(random()::text) || md5(random()::text) FROM generate_series(1, "
                  "40000) i")
                  .ok());
  AgentOptions big = once("e2e-road-large", "large");
  // The threshold is 1 MiB. The table holds 40000 rows of 64 hex digits, 2,560,000 characters;
  // even packed at four bits a digit that is 1,280,000 bytes, still above 1,048,576.
  big.args.push_back("--multipart-threshold=1048576");
  AgentProcess* a = start(on_another_host(big));
  ASSERT_NE(a, nullptr);
  auto exit = a->wait_exit();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit->code, 0) << a->log();
  // The dump streams to the console as it is made: one upload, whatever
  // its size, and no multipart start is tried.
  EXPECT_TRUE(a->wait_log("uploading large (encrypted, as it is dumped)..."));
  EXPECT_EQ(a->log().find("multipart upload"), std::string::npos) << a->log();
  auto rows = backups(agent_id("e2e-road-large"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "success") << rows[0][4];
  // Proves that the artifact really passed the threshold; with a smaller one, the missing
  // multipart upload would show nothing.
  EXPECT_GT(std::stoll(rows[0][3]), int64_t{1} << 20);

  // Each agent owns its databases: the deduplicating one gets its own.
  ASSERT_TRUE(dbs.postgres("chunky").ok());
  AgentOptions chunked = once("e2e-road-dedup", "chunky");
  chunked.env["PELLOMAR_DEDUP"] = "1";
  AgentProcess* d = start(on_another_host(chunked));
  ASSERT_NE(d, nullptr);
  // Only the end of the process is awaited. The outcome is read from the backup row, as this run's
  // backup is expected to fail.
  ASSERT_TRUE(d->wait_exit().ok());
  EXPECT_TRUE(d->wait_log("warning: dedup needs https: chunks are sent without agent encryption"));
  auto failed = backups(agent_id("e2e-road-dedup"));
  // The failed attempt still leaves a row, which carries the agent's error text to the operator.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0][2], "failed");
  // The console serves no chunk route: 404, or 405 where another method of
  // the path is served.
  EXPECT_THAT(failed[0][4], ::testing::MatchesRegex("chunked upload: chunk batch-check: HTTP 40[45]: .*"));
}

// Runs the same agent before and after it is paused. The second run must meet a 403 and add no
// backup row.
TEST_F(BackupRoad, PausedAgentStartsNothing) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("quiet").ok());
  AgentProcess* a = start(once("e2e-road-paused", "quiet"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->wait_exit().ok());
  const std::string agent = agent_id("e2e-road-paused");
  // The first run registers the agent, so there is a row to pause, and sets the count of one that
  // must not grow.
  ASSERT_EQ(backups(agent).size(), 1u);

  ASSERT_TRUE(
      inst_->db().exec_params(ctx(), "UPDATE agents SET lifecycle_status = 'paused' WHERE id = $1", agent).ok());
  AgentProcess* b = start(once("e2e-road-paused", "quiet"));
  ASSERT_NE(b, nullptr);
  auto exit = b->wait_exit();
  ASSERT_TRUE(exit.ok());
  // The refusal is looked for in the agent's log; the unchanged count below shows that nothing was
  // started before it.
  EXPECT_NE(b->log().find("403"), std::string::npos) << b->log();
  EXPECT_EQ(backups(agent).size(), 1u);
}

}  // namespace
}  // namespace pellomar::e2e
