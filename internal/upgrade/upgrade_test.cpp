#include "internal/upgrade/upgrade.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// The mode of a directory the operator chose is the operator's: only a
// directory created here gets 0750, and one that others may write to
// without a sticky bit is refused.
TEST(DumpDir, CreatesMissingAndNeverChangesAnExistingMode) {
  struct Case {
    const char* name;
    int mode;  // -1: missing; -2: a regular file
    bool ok;
    int mode_after;
  } cases[] = {
      {"missing", -1, true, 0750},
      {"private", 0700, true, 0700},
      {"readable by all", 0755, true, 0755},
      {"world-writable with sticky bit (like /tmp)", 01777, true, 01777},
      {"world-writable", 0777, false, 0777},
      {"group-writable", 0770, false, 0770},
      {"a file", -2, false, 0},
  };
  const fs::path base = fs::temp_directory_path() / ("dumpdir-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base / "d";
    fs::remove_all(dir);
    if (c.mode == -2) {
      std::ofstream(dir.string()) << "x";
    } else if (c.mode >= 0) {
      fs::create_directory(dir);
      ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    const auto st = prepareDumpDir(dir.string());
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    if (c.mode != -2) {
      struct stat sb {};
      ASSERT_EQ(::lstat(dir.c_str(), &sb), 0);
      EXPECT_EQ(static_cast<int>(sb.st_mode & 07777), c.mode_after);
    }
  }
  fs::remove_all(base);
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
  EXPECT_EQ(r->TargetVersion, 247u);
  EXPECT_FALSE(r->PreviousDirty);
  ASSERT_FALSE(r->DumpPath.empty());
  EXPECT_GT(fs::file_size(r->DumpPath), 0u);
  EXPECT_EQ(fs::status(dir_ / "dumps").permissions() & fs::perms::all, fs::perms(0750));
  // The dump holds the whole console database: the console's user only.
  EXPECT_EQ(fs::status(r->DumpPath).permissions() & fs::perms::all, fs::perms(0600));

  auto again = upgrade::Run(ctx(), db().url(), (dir_ / "dumps").string());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->DumpPath.empty());
  EXPECT_EQ(again->PreviousVersion, 247u);
  EXPECT_EQ(again->TargetVersion, 247u);
}

TEST_F(UpgradeConsoleDB, OlderVersionIsDumpedThenMigrated) {
  // Step the schema back to 173 with the down files of the newer migrations.
  auto src = setup::newMigrationSource();
  ASSERT_TRUE(src.ok());
  for (uint64_t v = src->Latest(); v >= 174; --v) {
    if (!src->has(v)) continue;  // numbers held for other changes
    auto down = src->ReadDown(v);
    ASSERT_TRUE(down.ok()) << v;
    ASSERT_TRUE(pool().exec(ctx(), std::string(down->sql)).ok()) << v;
  }
  ASSERT_TRUE(pool().exec(ctx(), "UPDATE schema_migrations SET version = 173").ok());
  auto r = upgrade::Run(ctx(), db().url(), dir_.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->PreviousVersion, 173u);
  EXPECT_EQ(r->TargetVersion, 247u);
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
