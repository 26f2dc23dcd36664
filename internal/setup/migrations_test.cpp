/*
 * Tests the ordering rules of migrationSource without a database and the runner against a real
 * PostgreSQL one. Small sources built by TestSets provoke gaps, failures and races, while the
 * embedded migrations are run to check the resulting schema, seeded rows and final version.
 * Database tests derive from MigrateDB, which reads the bookkeeping row back through its own pool
 * rather than through the code under test. Some of them write that row by hand beforehand to start
 * from a chosen version.
 */
#include "internal/setup/migrations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/pg/quote.hpp"
#include "test/support/permission_matrix.hpp"
#include "test/support/pg_fixture.hpp"

namespace pellomar::setup {
namespace {

namespace embed = platform::embed;
namespace pg = platform::pg;

// Builds a source from (name, sql) pairs: the first set and the files of
// the second set's "migrations" directory.
struct TestSets {
  // Filled by the test before source() is called. The second set needs at least one file, since
  // newMigrationSource refuses a tree without a "migrations" directory.
  std::vector<std::pair<std::string, std::string>> first, second;
  // The trees handed to embed::FS are built over these vectors, so a TestSets has to stay alive
  // while its source is in use.
  std::vector<embed::File> first_files, second_files;
  // Meant to be called once per object: the file vectors are appended to and not cleared, so a
  // second call would add every file again.
  migrationSource source() {
    auto fill = [](auto& src, auto& files, const std::string& prefix) {
      std::sort(src.begin(), src.end());
      for (auto& [n, s] : src) files.push_back(embed::File{"", s});
      // Runs after the sort, so index i means the same file in both vectors.
      for (size_t i = 0; i < src.size(); ++i) files[i].name = store(prefix + src[i].first);
    };
    fill(first, first_files, "");
    fill(second, second_files, "migrations/");
    auto s = newMigrationSource(embed::FS(first_files), embed::FS(second_files));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return std::move(s).value();
  }
  // File names are held as views, so the strings need an owner. A set never moves its elements,
  // and a static one keeps them until the program ends, so earlier views stay valid as names are
  // added.
  static std::string_view store(std::string s) {
    static std::set<std::string> names;
    return *names.insert(std::move(s)).first;
  }
};

TEST(MigrationSource, FileNameRules) {
  TestSets t;
  // Four names must be ignored: "007_a.b.sql" has a dot in its label, "README.md" the wrong
  // ending, "_x.sql" no digits and "012_.sql" no label. Version 200 has a down file only.
  t.first = {{"001_init.sql", "a"}, {"001_init.down.sql", "b"},  {"007_a.b.sql", "x"},
             {"README.md", "x"},    {"200_add_x.down.sql", "x"}, {"_x.sql", "x"},
             {"012_.sql", "x"},     {"010_ten.sql", "c"}};
  t.second = {{"100_setup_state.sql", "d"}, {"117_agent_config.sql", "e"}};
  auto src = t.source();
  // Versions of both sets form one ascending list, with leading zeros gone: "010" is 10.
  EXPECT_EQ(src.versions, (std::vector<uint64_t>{1, 10, 100, 117}));
  EXPECT_EQ(src.Latest(), 117u);
  EXPECT_EQ(src.downFiles.count(200), 1u);  // a down file adds no version
  EXPECT_EQ(src.ReadUp(1)->identifier, "001_init");
  EXPECT_EQ(src.ReadDown(1)->identifier, "001_init");
  EXPECT_EQ(src.ReadDown(1)->sql, "b");
  // Neighbours are taken across the gap and across the border between the two sets.
  EXPECT_EQ(*src.Next(10), 100u);
  EXPECT_EQ(*src.Prev(100), 10u);
  struct Missing {
    Result<uint64_t> r;
    const char* text;
  };
  // The first version has no predecessor and the last no successor; 5 is not in the list at all
  // and gives the same error as the end of it.
  const Missing missing[] = {{src.Prev(1), "prev .: file does not exist"},
                             {src.Next(117), "next .: file does not exist"},
                             {src.Next(5), "next .: file does not exist"}};
  for (const auto& m : missing) {
    ASSERT_FALSE(m.r.ok());
    EXPECT_EQ(m.r.error().message(), m.text);
    EXPECT_TRUE(is(m.r.error(), ErrNotExist));
  }
  // 117 exists as an up file, so it is the missing down file that is reported.
  EXPECT_TRUE(is(src.ReadDown(117).error(), ErrNotExist));
}

TEST(MigrationSource, EmbeddedSetsEndAt247) {
  auto src = newMigrationSource();
  ASSERT_TRUE(src.ok()) << src.error().message();
  // A new embedded migration changes this count, and one with a higher number also the 247 used
  // here and in the database tests below.
  EXPECT_EQ(src->versions.size(), 187u);
  EXPECT_EQ(src->Latest(), 247u);
  EXPECT_EQ(*LatestVersion(), 247u);
  // The numbers between the two sets must stay unused.
  for (uint64_t v = 76; v < 100; ++v) EXPECT_FALSE(src->has(v)) << v;
  for (uint64_t v : src->versions) {
    // 117 is the one version allowed to have no down file; the check after the loop pins that
    // exception.
    if (v != 117) {
      EXPECT_EQ(src->downFiles.count(v), 1u) << "no down file for " << v;
    }
  }
  EXPECT_EQ(src->downFiles.count(117), 0u);
}

class MigrateDB : public test::PgTest {
 protected:
  Result<int64_t> count(const std::string& sql) { return pool().query_value<int64_t>(ctx(), sql); }
  // Selects without a LIMIT, so the size check also proves that replacing the row leaves exactly
  // one.
  std::pair<int64_t, bool> row() {
    auto rows = pool().query(ctx(), "SELECT version, dirty FROM schema_migrations");
    EXPECT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1);
    return {*rows->get<int64_t>(0, 0), *rows->get<bool>(0, 1)};
  }
};

TEST_F(MigrateDB, FreshDatabaseReachesLatestAndSecondRunChangesNothing) {
  ASSERT_TRUE(RunMigrations(db().url()).ok());
  EXPECT_EQ(row(), (std::pair<int64_t, bool>{247, false}));
  auto cv = CurrentVersion(db().url());
  ASSERT_TRUE(cv.ok());
  EXPECT_EQ(cv->version, 247u);
  EXPECT_FALSE(cv->dirty);
  // Counted between the runs as the baseline for the second, which finds no successor to 247 and
  // must report success without adding a table.
  const int64_t tables = *count("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  ASSERT_TRUE(RunMigrations(db().url()).ok());
  EXPECT_EQ(row(), (std::pair<int64_t, bool>{247, false}));
  EXPECT_EQ(*count("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), tables);
}

TEST_F(MigrateDB, EveryOwnedTableExists) {
  ASSERT_TRUE(RunMigrations(db().url()).ok());
  // A migration that drops or renames one of these tables has to be matched by a change here.
  const char* tables[] = {
      "tenants",
      "users",
      "memberships",
      "sessions",
      "user_recovery_codes",
      "role_permissions",
      "membership_scopes",
      "idp_configs",
      "group_role_mappings",
      "saml_configs",
      "scim_tokens",
      "api_tokens",
      "setup_state",
      "ha_lease",
      "ha_lease_history",
      "branding",
      "audit_log",
      "audit_chain_anchors",
      "audit_export_targets",
      "audit_export_deliveries",
      "storage_targets",
      "storage_locations",
      "kms_config",
      "storage_forecast_snapshots",
      "agents",
      "backups",
      "backup_requests",
      "restore_tests",
      "enrollment_tokens",
      "fleet_upgrade_targets",
      "fleet_rollback_events",
      "fleet_rollback_halts",
      "databases",
      "metric_counters",
      "drill_runs",
      "job_control",
      "compliance_targets",
      "approval_requests",
      "alert_channels",
      "alert_rules",
      "alert_history",
      "alert_cooldowns",
      "alert_pending_deliveries",
      "backup_anomaly_events",
      "pitr_jobs",
      "wal_segments",
      "pitr_basebackups",
      "mysql_pitr_basebackups",
      "mysql_binlog_segments",
      "mysql_pitr_restore_jobs",
      "restore_to_db_jobs",
      "table_pitr_jobs",
      "alert_configs",
      "password_resets",
      "email_verifications",
      "auth_events",
      "consent_records",
      "admin_events",
      "chunks",
      "backup_manifests",
      "backup_manifest_chunks",
      "account_deletion_audit_log",
      "account_deletion_purge_queue",
      "leader_leases",
      "account_deletion_purge_quarantine_archive",
      "role_scopes",
      "action_approvals",
  };
  for (const char* t : tables) {
    auto n = pool().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = $1", std::string(t));
    ASSERT_TRUE(n.ok());
    // EXPECT rather than ASSERT, so one run reports all the missing tables.
    EXPECT_EQ(*n, 1) << "missing table " << t;
  }
  // The singleton rows and the append-only anchors.
  EXPECT_EQ(*count("SELECT count(*) FROM setup_state WHERE id = 1"), 1);
  EXPECT_EQ(*count("SELECT count(*) FROM branding"), 1);
  EXPECT_EQ(*count("SELECT count(*) FROM kms_config"), 1);
  // Migrations create no tenant of their own.
  EXPECT_EQ(*count("SELECT count(*) FROM tenants"), 0);
}

// The places of artifacts written before they were recorded come from the
// target rows: the directory or bucket in use and the bucket a directory
// target kept from an earlier S3 save. The migration may run again.
TEST_F(MigrateDB, ArtifactPlacesAreSeededFromTheTargetRows) {
  ASSERT_TRUE(RunMigrations(db().url()).ok());
  // Three cases: a1 uses a directory but still carries the bucket "was", b2 uses a bucket, and c3
  // is inactive with neither path nor bucket. They are inserted after the full run, so migration
  // 226 has not seen them yet.
  auto seeded =
      pool().exec(ctx(),
                  "INSERT INTO tenants (id, email, password_hash, name, api_key_hash) VALUES "
                  "('00000000-0000-0000-0000-0000000000a1', 'a@example.com', 'x', 'a', 'ha'), "
                  "('00000000-0000-0000-0000-0000000000b2', 'b@example.com', 'x', 'b', 'hb'), "
                  "('00000000-0000-0000-0000-0000000000c3', 'c@example.com', 'x', 'c', 'hc'); "
                  "INSERT INTO storage_targets (tenant_id, kind, path, active, config, s3_endpoint, s3_bucket, "
                  "  s3_access_key, s3_secret_key) VALUES "
                  "('00000000-0000-0000-0000-0000000000a1', 'local', '/srv/a', true, '{}', 'old:9000', 'was', "
                  "  'AK', 'sealed'), "
                  "('00000000-0000-0000-0000-0000000000b2', 's3', '', true, '{}', 's3:9000', 'now', 'AK', 'SK'), "
                  "('00000000-0000-0000-0000-0000000000c3', 'mounted', '', false, '{}', '', '', '', '')");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  auto src = newMigrationSource();
  ASSERT_TRUE(src.ok());
  // Takes the SQL of this one migration to execute it directly, past the runner and its
  // bookkeeping, which would not apply a version twice.
  auto up = src->ReadUp(226);
  ASSERT_TRUE(up.ok()) << up.error().message();
  // Flattens the table into one string, with the tenant shortened to its last two characters and a
  // fixed order, so a single comparison covers rows and columns.
  const auto places = [&] {
    auto rows = pool().query(ctx(),
                             "SELECT string_agg(concat_ws('|', right(tenant_id::text, 2), kind, path, s3_endpoint, "
                             "s3_bucket, s3_access_key, s3_secret_key), ',' ORDER BY tenant_id, kind) "
                             "FROM storage_locations");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->get<std::string>(0, 0).value_or("") : "";
  };
  // The second pass must give the same text: no duplicate places and no error.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(pool().exec(ctx(), std::string(up->sql)).ok());
    // a1 yields two places, its directory and the older bucket, b2 yields one, and c3 yields none
    // because it names no place.
    EXPECT_EQ(places(), "a1|local|/srv/a||||,a1|s3||old:9000|was|AK|sealed,b2|s3||s3:9000|now|AK|SK");
  }
}

TEST_F(MigrateDB, RolePermissionMatrix) {
  ASSERT_TRUE(RunMigrations(db().url()).ok());
  const auto& want = test::kSeededPermissionMatrix;
  auto rows = pool().query(ctx(), "SELECT permission, role FROM role_permissions");
  ASSERT_TRUE(rows.ok());
  // Grouped by permission, the shape of the expected matrix.
  std::map<std::string, std::set<std::string>> got;
  for (int i = 0; i < rows->size(); ++i) {
    got[*rows->get<std::string>(i, 0)].insert(*rows->get<std::string>(i, 1));
  }
  EXPECT_EQ(got, want);
  // The sets above would hide a repeated pair; the plain row count would not.
  EXPECT_EQ(*count("SELECT count(*) FROM role_permissions"), 113);
}

TEST_F(MigrateDB, DirtyRowRefusedBeforeAnySQL) {
  // Creates the table by hand with version 5 marked dirty, as a failed migration would leave it.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, "
                        "dirty boolean NOT NULL); INSERT INTO schema_migrations VALUES (5, true)")
                  .ok());
  Status st = RunMigrations(db().url());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "run migrations: Dirty database version 5. Fix and force version.");
  // The one table is schema_migrations itself, so no migration ran.
  EXPECT_EQ(*count("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 1);
}

TEST_F(MigrateDB, UnknownStoredVersion) {
  // 90 lies in the gap between the two sets, so no file belongs to it.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, "
                        "dirty boolean NOT NULL); INSERT INTO schema_migrations VALUES (90, false)")
                  .ok());
  Status st = RunMigrations(db().url());
  ASSERT_FALSE(st.ok());
  // Compared by prefix, since the message goes on with the wrapped cause; the next check looks at
  // that cause through the error chain.
  EXPECT_EQ(st.error().message().rfind("run migrations: no migration found for version 90: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(is(st.error(), ErrNotExist));
}

TEST_F(MigrateDB, ContinuesAfterStoredVersionAndNeverBelow) {
  TestSets t;
  // With 38 stored, 001 and 038 must both be left alone and the run must start at 039, then go on
  // to 100 in the second set.
  t.first = {{"001_a.sql", "CREATE TABLE a (x int)"},
             {"038_note.sql", "-- nothing to do"},
             {"039_c.sql", "CREATE TABLE c (x int)"}};
  t.second = {{"100_d.sql", "CREATE TABLE d (x int)"}};
  auto src = t.source();
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, "
                        "dirty boolean NOT NULL); INSERT INTO schema_migrations VALUES (38, false)")
                  .ok());
  ASSERT_TRUE(RunMigrationsFrom(db().url(), src).ok());
  EXPECT_EQ(row(), (std::pair<int64_t, bool>{100, false}));
  // Table a would exist only if the runner had gone back below the stored version.
  EXPECT_EQ(*count("SELECT count(*) FROM pg_tables WHERE tablename IN ('a','c','d')"), 2);  // not a
}

TEST_F(MigrateDB, FailedMigrationStaysDirtyWithNothingApplied) {
  TestSets t;
  // The third statement of 002 fails after two that work, so the test can see whether those are
  // undone. 003 and 100 must not be reached.
  t.first = {{"001_a.sql", "CREATE TABLE a (x int);"},
             {"002_b.sql", "CREATE TABLE b (x int);\nINSERT INTO a VALUES (1);\nINSERT INTO nope VALUES (1);"},
             {"003_c.sql", "CREATE TABLE c (x int);"}};
  t.second = {{"100_d.sql", "SELECT 1"}};
  auto src = t.source();
  Status st = RunMigrationsFrom(db().url(), src);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("relation \"nope\" does not exist"), std::string::npos) << st.error().message();
  // The failing statement stands on the third line of its file, which checks the conversion from
  // character position to line.
  EXPECT_NE(st.error().message().find("in line 3"), std::string::npos) << st.error().message();
  // The dirty mark was committed before the migration ran, so it survives the rollback of the
  // migration's own statements.
  EXPECT_EQ(row(), (std::pair<int64_t, bool>{2, true}));
  // Table b and the row in a came from the statements before the error; both must be gone.
  EXPECT_EQ(*count("SELECT count(*) FROM pg_tables WHERE tablename = 'b'"), 0);
  EXPECT_EQ(*count("SELECT count(*) FROM a"), 0);
  // A second run may not retry by itself: the dirty row stops it before any migration.
  Status again = RunMigrationsFrom(db().url(), src);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "run migrations: Dirty database version 2. Fix and force version.");
}

TEST_F(MigrateDB, ConcurrentRunnersApplyEachMigrationOnce) {
  TestSets t;
  // The primary key makes a second application of a version fail with a duplicate instead of
  // passing unnoticed.
  t.first = {{"001_log.sql", "CREATE TABLE applied (v int PRIMARY KEY); INSERT INTO applied VALUES (1);"}};
  for (int v = 2; v <= 30; ++v) {
    // "%03d" gives names such as "002_m.sql". The short sleeps, about 0.3 seconds over 29 files,
    // stretch the run so that the two threads really overlap.
    t.first.push_back({strf("%03d_m.sql", v), strf("SELECT pg_sleep(0.01); INSERT INTO applied VALUES (%d);", v)});
  }
  t.second = {{"100_last.sql", "INSERT INTO applied VALUES (100);"}};
  auto src = t.source();
  // Each thread writes its own status, and both are read only after the joins.
  Status a, b;
  // Both threads share one source, which the runner takes by const reference and only reads.
  std::thread ta([&] { a = RunMigrationsFrom(db().url(), src); });
  std::thread tb([&] { b = RunMigrationsFrom(db().url(), src); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(b.ok()) << b.error().message();
  // Versions 1 to 30 and 100 make 31 rows.
  EXPECT_EQ(*count("SELECT count(*) FROM applied"), 31);
  EXPECT_EQ(row(), (std::pair<int64_t, bool>{100, false}));
}

// Unlike the test above, this goes through RunMigrations, so the role check, which runs before the
// lock is taken, is raced as well.
TEST_F(MigrateDB, ConcurrentRealRunsBothSucceed) {
  Status a, b;
  std::thread ta([&] { a = RunMigrations(db().url()); });
  std::thread tb([&] { b = RunMigrations(db().url()); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(row(), (std::pair<int64_t, bool>{247, false}));
}

TEST_F(MigrateDB, RoleBootstrap) {
  // An existing role: nothing is sent, success even for a user who could
  // not create one.
  auto weak = db().create_role("NOCREATEROLE");
  ASSERT_TRUE(weak.ok());
  // The role asked for is the one connecting, so it is sure to exist.
  EXPECT_TRUE(ensureRoleExists(ctx(), weak->url, weak->name, "hint").ok());
  // Roles belong to the whole cluster, so the process id keeps test programs running in parallel
  // apart.
  const std::string missing = "r_missing_" + std::to_string(::getpid());
  Status st = ensureRoleExists(ctx(), weak->url, missing, kAgentRoleHint);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("is missing and the current DB user cannot create it"), std::string::npos);
  // The hint must reach the message word for word, as it is the command an administrator is to
  // run.
  EXPECT_NE(st.error().message().find("create the role once as DBA: sudo -u postgres psql -c 'CREATE ROLE pellomar;'"),
            std::string::npos)
      << st.error().message();
}

TEST_F(MigrateDB, RoleBootstrapRacesSucceed) {
  // Setups started side by side on one cluster all find the role missing and
  // all create it; every one of them must carry on.
  const std::string role = "r_race_" + std::to_string(::getpid());
  constexpr int kRunners = 8;
  // Sized in advance, so each thread assigns to its own element and the vector never reallocates
  // under them.
  std::vector<Status> got(kRunners);
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    // The index is captured by value; by reference, the threads would see it change as the loop
    // goes on.
    runners.emplace_back([&, i] { got[i] = ensureRoleExists(ctx(), db().url(), role, "hint"); });
  }
  for (auto& t : runners) t.join();
  for (const auto& st : got) EXPECT_TRUE(st.ok()) << st.error().message();
  // The role is not part of the test database and would outlive it, so it is dropped here by hand.
  auto pool = pg::Pool::open(db().url(), pg::PoolOptions{.max_conns = 1});
  ASSERT_TRUE(pool.ok());
  EXPECT_TRUE(pool->exec(ctx(), "DROP ROLE " + *pg::quote_identifier(role)).ok());
  pool->close();
}

// A plain TEST without the database fixture: both URLs are refused before a connection is tried,
// so no server is needed.
TEST(MigrateURL, SchemeRequired) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The second is a key=value connection string, refused because it has no "://".
  const Case cases[] = {
      {"", "init migrate: URL cannot be empty"},
      {"host=127.0.0.1 dbname=x", "init migrate: no scheme"},
  };
  // The source is valid, so the error can only come from the URL.
  TestSets t;
  t.first = {{"001_a.sql", "SELECT 1"}};
  t.second = {{"100_b.sql", "SELECT 1"}};
  auto src = t.source();
  for (const auto& c : cases) {
    Status st = RunMigrationsFrom(c.url, src);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pellomar::setup
