// The native MySQL/MariaDB dump on the agent's road against the test
// server: a fixture of the values and objects that a dump can get wrong,
// dumped, made independent of its database, replayed with the mariadb
// client into a new database and compared table by table (CHECKSUM TABLE)
// and object by object (SHOW CREATE).
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/agent/native/mysql_fixture_testing.hpp"
#include "cmd/agent/native/native_dump.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/mysql/mysql.hpp"
#include "internal/platform/mysql/mysql_testing.hpp"
#include "pkg/nativeengine/mysql_replay_testing.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::native {
namespace {

namespace my = platform::mysql;

// Gives each test an empty source and target database on the test server, with helpers to fill,
// read and compare them. Seeding and replaying go through the mariadb client, while conn_ serves
// the set-up and the comparing queries. Without a configured server the tests fail; they are not
// skipped.
class MySQLReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(my::testServerSet()) << my::kTestServerMissing;
    // The process id keeps apart test runs that share a server.
    const std::string suffix = std::to_string(::getpid());
    src_ = "nmy_src_" + suffix;
    dst_ = "nmy_dst_" + suffix;
    auto c = my::Conn::connect(ctx_, my::testConfig());
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_.emplace(std::move(*c));
    for (const std::string& db : {src_, dst_}) {
      // Dropped first because an earlier process with the same id may have left its databases
      // behind.
      ASSERT_TRUE(conn_->exec(ctx_, "DROP DATABASE IF EXISTS `" + db + "`").ok());
      ASSERT_TRUE(conn_->exec(ctx_, "CREATE DATABASE `" + db + "` DEFAULT CHARACTER SET utf8mb4").ok());
    }
  }
  void TearDown() override {
    // TearDown runs also after SetUp stopped at a failed assertion, when there may be no
    // connection yet.
    if (!conn_) return;
    for (const std::string& db : {src_, dst_}) (void)conn_->exec(ctx_, "DROP DATABASE IF EXISTS `" + db + "`");
  }

  // The mariadb client on `db` with `input` on its standard input.
  Status client(const std::string& db, const std::string& input) {
    return pkg::nativeengine::testing::runMariaDBClient(ctx_, my::testConfig(), db, input);
  }

  // Reads a whole result as text. A failed query records a test failure and gives no rows, and an
  // error while reading gives the rows read so far, so callers must check for emptiness before
  // indexing.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto r = conn_->text_query(ctx_, sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return out;
    for (;;) {
      auto more = r->next();
      EXPECT_TRUE(more.ok());
      if (!more.ok() || !*more) break;
      std::vector<std::string> row;
      for (const my::Value& v : r->values()) {
        // NULL gets a text of its own, so it does not compare equal to an empty string.
        row.push_back(std::holds_alternative<my::Null>(v) ? "<NULL>" : my::value_text(v));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::string one(const std::string& sql, size_t column = 0) {
    auto r = rows(sql);
    return r.empty() || r[0].size() <= column ? "<none>" : r[0][column];
  }

  // Doubles each backtick inside the name, so that trg`odd becomes `trg``odd`. The fixture has a
  // table and a trigger that cannot be addressed otherwise.
  static std::string q(std::string_view name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }

  // Every SHOW CREATE text of the database's views, routines, triggers and
  // events, with its session columns, keyed by kind and name.
  std::map<std::string, std::string> objects(const std::string& db) {
    std::map<std::string, std::string> out;
    for (auto& r : rows("SELECT table_name FROM information_schema.views WHERE table_schema = '" + db + "'")) {
      auto v = rows("SHOW CREATE VIEW " + q(db) + "." + q(r[0]));
      // Column 0 is the name. For a view, columns 1 to 3 are the statement, the client character
      // set and the connection collation.
      if (!v.empty()) out["view " + r[0]] = v[0][1] + " | " + v[0][2] + " | " + v[0][3];
    }
    for (auto& r : rows("SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema = '" +
                        db + "'")) {
      // routine_type is PROCEDURE or FUNCTION and so completes the statement. Column 1 is now the
      // SQL mode and column 2 the statement: if p_ansi lost ANSI_QUOTES, its "id" would be read as
      // a string and not as a column.
      auto v = rows("SHOW CREATE " + r[1] + " " + q(db) + "." + q(r[0]));
      if (!v.empty()) out[r[1] + " " + r[0]] = v[0][1] + " | " + v[0][2] + " | " + v[0][3] + " | " + v[0][4];
    }
    for (auto& r : rows("SELECT trigger_name FROM information_schema.triggers WHERE trigger_schema = '" + db + "'")) {
      // The creation time stands further right and is not compared, since the original and the
      // replayed trigger are made at different times.
      auto v = rows("SHOW CREATE TRIGGER " + q(db) + "." + q(r[0]));
      if (!v.empty()) out["trigger " + r[0]] = v[0][1] + " | " + v[0][2] + " | " + v[0][3] + " | " + v[0][4];
    }
    for (auto& r : rows("SELECT event_name FROM information_schema.events WHERE event_schema = '" + db + "'")) {
      // An event has its time zone in column 2, which moves the statement to column 3.
      auto v = rows("SHOW CREATE EVENT " + q(db) + "." + q(r[0]));
      if (!v.empty()) out["event " + r[0]] = v[0][1] + " | " + v[0][2] + " | " + v[0][3] + " | " + v[0][4];
    }
    return out;
  }

  Context ctx_ = Context::background();
  // Empty until SetUp has connected.
  std::optional<my::Conn> conn_;
  std::string src_, dst_;
};

TEST_F(MySQLReplay, TheReplayedDatabaseEqualsTheOriginal) {
  Status seeded = client(src_, fixtures::kMySQLFixture);
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  const my::ConnConfig cfg = my::testConfig();
  dbclient::ToolEnvironment env;
  env.entries = {"MYSQL_HOST=" + cfg.host, "MYSQL_PORT=" + std::to_string(cfg.port), "MYSQL_USER=" + cfg.user};
  env.defaultMySQLSocket = "/nonexistent/mysqld.sock";
  cliNativeBackupEngine engine(env);
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  const std::string path = dir / "pellomar-backup.sql";
  backup::backupExecutionResult result;
  Status dumped = executeNativeLibraryBackup(ctx_, engine, {src_, "mariadb", path, false}, result);
  ASSERT_TRUE(dumped.ok()) << dumped.error().message();
  EXPECT_EQ(result.EngineUsed, "native-library");
  // Ties the test to a 10.11 server, whose version the engine reports.
  EXPECT_NE(result.EngineVersion.find("db=10.11"), std::string::npos) << result.EngineVersion;
  // The fixture stores 12:00:00.250 in a session at +02:00, so the UTC text searched for below is
  // 10:00:00.25, without the trailing zero.
  const std::string dump = test::slurp(path);
  EXPECT_TRUE(dump.ends_with("-- Dump completed\n"));
  // TIMESTAMP values are written in UTC, as the header's TIME_ZONE says.
  EXPECT_NE(dump.find("'2024-06-01 10:00:00.25'"), std::string::npos);

  Status replayed = client(dst_, dump);
  ASSERT_TRUE(replayed.ok()) << replayed.error().message();

  for (const auto& [table, count] : fixtures::kMySQLFixtureRows) {
    SCOPED_TRACE(table);
    // Column 1 is the checksum; column 0 is the table's name, which contains the database and
    // would always differ. The server gives NULL for a table it cannot find, which the check on
    // `a` rules out.
    const std::string a = one("CHECKSUM TABLE " + q(src_) + "." + q(table), 1);
    const std::string b = one("CHECKSUM TABLE " + q(dst_) + "." + q(table), 1);
    EXPECT_NE(a, "<NULL>");
    EXPECT_EQ(a, b);
    EXPECT_EQ(one("SELECT COUNT(*) FROM " + q(src_) + "." + q(table)),
              one("SELECT COUNT(*) FROM " + q(dst_) + "." + q(table)));
  }
  // The replay wrote no audit rows: the triggers came after the data.
  EXPECT_EQ(one("SELECT COUNT(*) FROM " + q(dst_) + ".audit"), "0");

  auto want = objects(src_);
  auto got = objects(dst_);
  // Two views, a procedure, a function, two triggers and an event. Without this number, a lookup
  // that found nothing in the source would let the loop below pass without comparing.
  EXPECT_EQ(want.size(), 7u);
  for (auto& [key, text] : want) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(got.count(key));
    std::string expected = text;
    // The texts can name their own database, so the source's name is exchanged for the target's
    // before comparing. The search resumes behind each replacement and does not scan it again.
    for (size_t i = expected.find(src_); i != std::string::npos; i = expected.find(src_, i + dst_.size())) {
      expected.replace(i, src_.size(), dst_);
    }
    EXPECT_EQ(got[key], expected);
  }
  // The function written under ANSI_QUOTES still works after the replay.
  EXPECT_EQ(one("SELECT " + q(dst_) + ".f_ansi()"), "3");

  const auto& manifest = result.RowCounts;
  ASSERT_TRUE(manifest.has_value());
  // audit is empty and still listed with 0, and the odd table name has its single backtick,
  // unescaped. est is created with automatic statistics off, so its 50 points to counted rows and
  // not to an estimate.
  const std::map<std::string, int64_t> counts{{"num", 4},          {"tm", 2},   {"txt", 3},
                                              {"we`ird\nname", 2}, {"est", 50}, {"audit", 0}};
  EXPECT_EQ(manifest->RowCounts, counts);
}

}  // namespace
}  // namespace pellomar::agent::native
