// The proof after every backup: real agents back up real PostgreSQL and
// MariaDB databases through the real console, restore each fresh dump into
// a throwaway database on its own server, compare it with the backup-time
// row counts and report; the console keeps a restore test per backup.
#include <string>
#include <vector>

#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class VerifyRoad : public AgentFixture {
 protected:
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

  AgentProcess* a = start(once("e2e-verify-1", "app,sales,shop"));
  ASSERT_NE(a, nullptr);
  auto exit = a->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_EQ(exit->code, 0) << a->log();
  EXPECT_TRUE(a->wait_log("restore-verify PASS for shop"));

  EXPECT_EQ(restoreTests(), (std::vector<std::string>{"app|true|true|true|null|2", "sales|true|true|true|null|1",
                                                      "shop|true|true|true|true|1"}))
      << a->log();
  // Nothing of the verification is left on the servers.
  auto pgLeft = CustomerDatabases::postgres_value(
      "postgres", "SELECT count(*)::text FROM pg_database WHERE datname LIKE 'verify\\_%' ESCAPE '\\'");
  ASSERT_TRUE(pgLeft.ok()) << pgLeft.error().message();
  EXPECT_EQ(*pgLeft, "0");
  auto myLeft = CustomerDatabases::mariadb_in(
      "", "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE 'verify\\_%'");
  ASSERT_TRUE(myLeft.ok()) << myLeft.error().message();
  EXPECT_EQ(*myLeft, "0\n");
}

TEST_F(VerifyRoad, ARequestedRestoreTestRunsWithTheNextBackupAndEndsTheReview) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  auto seeded = CustomerDatabases::mariadb_in("shop",
                                              "CREATE TABLE products (id INT PRIMARY KEY); "
                                              "INSERT INTO products SELECT seq FROM seq_1_to_10");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();

  AgentOptions o = options("e2e-verify-review");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "shop";
  o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
  o.env["PELLOMAR_BACKUP_INTERVAL"] = "5s";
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

}  // namespace
}  // namespace pellomar::e2e
