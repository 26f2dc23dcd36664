#include "internal/upgrade/upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/setup/migrations.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::upgrade {
namespace {

namespace fs = std::filesystem;

TEST(SplitDSN, URLKeepsEverythingButThePassword) {
  auto c = splitDSN("postgres://app:p%40ss@db.example:6543/pellomar?sslmode=verify-full&application_name=x");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->text, "postgres://app@db.example:6543/pellomar?sslmode=verify-full&application_name=x");
  EXPECT_EQ(c->password, "p@ss");
  EXPECT_TRUE(c->env.empty());
  auto q = splitDSN("POSTGRESQL://app@db/x?password=secret&sslmode=require");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->text, "POSTGRESQL://app@db/x?sslmode=require");
  EXPECT_EQ(q->password, "secret");
  auto none = splitDSN("postgres://app@db/x");
  EXPECT_EQ(none->password, "");
}

TEST(SplitDSN, KeyValueGetsDefaultsAndPassesSettingsByEnvironment) {
  auto c = splitDSN(
      "host=db.internal user=app password='pw x' dbname=pellomar sslmode=verify-full "
      "sslrootcert=/etc/pellomar/ca.pem");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->text, "host=db.internal port=5432 user=app dbname=pellomar");
  EXPECT_EQ(c->password, "pw x");
  EXPECT_EQ(c->env, (std::vector<std::string>{"PGSSLMODE=verify-full", "PGSSLROOTCERT=/etc/pellomar/ca.pem"}));
  auto bad = splitDSN("host='unterminated");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse database URL: ", 0), 0u);
}

TEST(SplitDSN, ChildEnvironment) {
  const std::vector<std::string> base = {"PATH=/bin", "PGPASSWORD=inherited", "PGSSLMODE=disable"};
  DumpConnection with{"host=x", "fresh", {"PGSSLMODE=verify-full"}};
  EXPECT_EQ(dumpEnvironment(base, with),
            (std::vector<std::string>{"PATH=/bin", "PGPASSWORD=fresh", "PGSSLMODE=verify-full"}));
  DumpConnection without{"host=x", "", {}};
  EXPECT_EQ(dumpEnvironment(base, without), base);
}

TEST(DumpFile, Name) {
  EXPECT_EQ(dumpFileName(TimePoint(std::chrono::seconds(1765807509))),
            "pellomar-enterprise-pre-upgrade-20251215-140509.sql");
}

class UpgradeDB : public test::PgTest {
 protected:
  void SetUp() override {
    test::PgTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = fs::temp_directory_path() / ("upgrade-" + db().name());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    test::PgTest::TearDown();
  }
  size_t files() {
    if (!fs::exists(dir_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

// Starts from the newest schema, copied from the console template.
class UpgradeConsoleDB : public UpgradeDB {
 protected:
  Result<std::unique_ptr<test::TestDatabase>> new_database() override { return test::new_console_database(); }
};

TEST_F(UpgradeDB, EmptyDatabaseIsDumpedAndMigrated) {
  auto r = upgrade::Run(ctx(), db().url(), (dir_ / "dumps").string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->PreviousVersion, 0u);
  EXPECT_EQ(r->TargetVersion, 173u);
  EXPECT_FALSE(r->PreviousDirty);
  ASSERT_FALSE(r->DumpPath.empty());
  EXPECT_GT(fs::file_size(r->DumpPath), 0u);
  EXPECT_EQ(fs::status(dir_ / "dumps").permissions() & fs::perms::all, fs::perms(0750));

  auto again = upgrade::Run(ctx(), db().url(), (dir_ / "dumps").string());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->DumpPath.empty());
  EXPECT_EQ(again->PreviousVersion, 173u);
  EXPECT_EQ(again->TargetVersion, 173u);
}

TEST_F(UpgradeConsoleDB, OlderVersionIsDumpedThenMigrated) {
  // Step the schema back to 172 with the newest migration's down file.
  auto src = setup::newMigrationSource();
  ASSERT_TRUE(src.ok());
  auto down = src->ReadDown(173);
  ASSERT_TRUE(down.ok());
  ASSERT_TRUE(pool().exec(ctx(), std::string(down->sql)).ok());
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE schema_migrations SET version = 172").ok());
  auto r = upgrade::Run(ctx(), db().url(), dir_.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->PreviousVersion, 172u);
  EXPECT_EQ(r->TargetVersion, 173u);
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(fs::path(r->DumpPath).parent_path(), dir_);
}

TEST_F(UpgradeDB, DirtySchemaIsRefusedWithoutDump) {
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, "
                        "dirty boolean NOT NULL); INSERT INTO schema_migrations VALUES (173, true)")
                  .ok());
  auto r = upgrade::Run(ctx(), db().url(), dir_.string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("dirty"), std::string::npos);
  EXPECT_NE(r.error().message().find("173"), std::string::npos);
  EXPECT_EQ(files(), 0u);
}

TEST_F(UpgradeDB, FailedDumpLeavesNoFile) {
  fs::create_directories(dir_);
  auto url = test::url_with(db().url(), "no_such_database_here");
  ASSERT_TRUE(url.ok());
  auto d = DumpDatabase(ctx(), *url, dir_.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("pg_dump: exit status", 0), 0u) << d.error().message();
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace pellomar::upgrade
