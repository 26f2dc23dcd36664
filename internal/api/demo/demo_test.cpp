// The demonstration data set over a migrated console database: what a seed
// writes, that a second one changes nothing, that an installation of its
// own is refused untouched, and what a reset removes.
#include "internal/api/demo/demo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/auditchain/chain.hpp"
#include "internal/auth/password.hpp"
#include "internal/platform/base/clock.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/rows.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::api {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const demoCredentials kCreds{"plm-install-demo-key-for-tests", "owner-pw-1", "auditor-pw-1"};

// The tables the set writes, with the rows a seed leaves in them.
struct TableCount {
  const char* table;
  int64_t rows;
};
const TableCount kSetCounts[] = {
    {"tenants", 1},          {"users", 2},         {"memberships", 2}, {"agents", 2},    {"databases", 6},
    {"backups", 360},        {"restore_tests", 6}, {"drill_runs", 6},  {"pitr_jobs", 3}, {"mysql_pitr_restore_jobs", 3},
    {"pitr_basebackups", 2}, {"audit_log", 5},
};

class SeedDemo : public test::ConsoleDBTest {
 protected:
  Status run(bool reset, const demoCredentials& creds = kCreds) {
    return RunSeedDemo(ctx(), db().url(), reset, creds, clock_);
  }
  int64_t count(const std::string& table) {
    // Table names of this file only.
    auto n = pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM " + table);
    EXPECT_TRUE(n.ok()) << table;
    return n.ok() ? *n : -1;
  }
  // Every row of the tables the set writes, as text: equal before and
  // after means nothing was written.
  std::string dump() {
    std::string out;
    for (const TableCount& t : kSetCounts) {
      auto v = pool().query_value<std::string>(
          ctx(), std::string("SELECT COALESCE(string_agg(x::text, '|' ORDER BY x::text), '') FROM ") + t.table + " x");
      EXPECT_TRUE(v.ok()) << t.table;
      out += std::string(t.table) + ":" + (v.ok() ? *v : "?") + "\n";
    }
    return out;
  }

  // Whole seconds, so stored microseconds compare exactly.
  FakeClock clock_{std::chrono::floor<seconds>(real_clock().now())};
};

TEST_F(SeedDemo, FillsAnEmptyInstallationAndAgainLeavesTheSameRows) {
  const TimePoint now = clock_.now();
  ASSERT_TRUE(run(false).ok());
  for (const TableCount& t : kSetCounts) EXPECT_EQ(count(t.table), t.rows) << t.table;

  // The generated rows follow their formulas; a few chosen keys.
  struct BackupCase {
    const char* key;
    hours startedAgo;
    int64_t completedAfter, bytes, durationMS;
    const char* databaseKey;
    const char* agent;
  };
  const BackupCase backups[] = {
      {"backup-2-5-1", hours(128), 390, 21650, 370000, "db-prod-mysql", "demo-agent-prod-01"},
      {"backup-0-0-0", hours(0), 300, 21000, 280000, "db-prod-pg", "demo-agent-prod-01"},
      {"backup-3-1-0", hours(24), 435, 21910, 415000, "db-staging-pg", "demo-agent-staging-02"},
      {"backup-5-29-1", hours(704), 525, 22790, 505000, "db-legacy", ""},
  };
  for (const BackupCase& c : backups) {
    auto rows = pool().query(ctx(),
                             "SELECT started_at, completed_at, size_bytes, duration_ms, database_id, agent_id, status, "
                             "storage_path, tenant_id FROM backups WHERE id = $1",
                             demoRowID(c.key));
    ASSERT_TRUE(rows.ok() && rows->size() == 1) << c.key;
    TimePoint started, completed;
    int64_t bytes = 0, duration = 0;
    UUID database, tenant;
    std::string agent, status, path;
    ASSERT_TRUE(rows->row(0).scan(started, completed, bytes, duration, database, agent, status, path, tenant).ok());
    EXPECT_EQ(started, now - c.startedAgo) << c.key;
    EXPECT_EQ(completed - started, seconds(c.completedAfter)) << c.key;
    EXPECT_EQ(bytes, c.bytes) << c.key;
    EXPECT_EQ(duration, c.durationMS) << c.key;
    EXPECT_EQ(database, demoRowID(c.databaseKey)) << c.key;
    EXPECT_EQ(agent, c.agent) << c.key;
    EXPECT_EQ(status, "success") << c.key;
    EXPECT_EQ(tenant, demoTenantID()) << c.key;
    EXPECT_THAT(path, ::testing::MatchesRegex("/backups/[0-9]{4}/[0-9]{2}/[0-9]{2}/" + database.str() + "/" +
                                              demoRowID(c.key).str()))
        << c.key;
  }

  // Restore tests stand on each database's newest backup.
  auto rt = pool().query(ctx(), "SELECT backup_id, duration_ms, tested_at FROM restore_tests WHERE id = $1",
                         demoRowID("rt-120"));
  ASSERT_TRUE(rt.ok() && rt->size() == 1);
  UUID rtBackup;
  int64_t rtDuration = 0;
  TimePoint testedAt;
  ASSERT_TRUE(rt->row(0).scan(rtBackup, rtDuration, testedAt).ok());
  EXPECT_EQ(rtBackup, demoRowID("backup-2-0-0"));
  EXPECT_EQ(rtDuration, 24500);
  EXPECT_EQ(testedAt, now - hours(48));

  auto drill = pool().query(
      ctx(),
      "SELECT completed_at - started_at = interval '21.405 seconds', rows_asserted FROM drill_runs WHERE drill_id = $1",
      demoRowID("drill-prod-pg-main"));
  ASSERT_TRUE(drill.ok() && drill->size() == 1);
  bool rto = false;
  int64_t asserted = 0;
  ASSERT_TRUE(drill->row(0).scan(rto, asserted).ok());
  EXPECT_TRUE(rto);
  EXPECT_EQ(asserted, 10300);

  // The accounts sign in with the given passwords; the tenant's key is the
  // given one.
  auto hash = pool().query_value<std::string>(ctx(), "SELECT password_hash FROM users WHERE id = $1", demoOwnerID());
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(auth::CheckPassword(*hash, kCreds.OwnerPassword));
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT role FROM memberships WHERE user_id = $1", demoAuditorID()),
            "auditor");
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT api_key_hash FROM tenants"),
            platform::crypto::sha256_hex(kCreds.InstallationKey));

  // The audit entries form a chain that verifies, in the listed order.
  auto chain = auditchain::LoadChain(ctx(), pool(), demoTenantID());
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 5u);
  EXPECT_FALSE(auditchain::VerifyChain(*chain).has_value());
  EXPECT_EQ((*chain)[0].Action, "login_failed");
  EXPECT_EQ((*chain)[4].Action, "idp_config_saved");

  // A later run changes no row of the set but the agents' last-seen time and
  // the password hashes.
  const std::string before = dump();
  clock_.advance(hours(5));
  ASSERT_TRUE(run(false).ok());
  for (const TableCount& t : kSetCounts) EXPECT_EQ(count(t.table), t.rows) << t.table;
  EXPECT_EQ(
      *pool().query_value<TimePoint>(ctx(), "SELECT started_at FROM backups WHERE id = $1", demoRowID("backup-2-5-1")),
      now - hours(128));
  EXPECT_EQ(*pool().query_value<TimePoint>(ctx(), "SELECT last_seen_at FROM agents WHERE id = 'demo-agent-prod-01'"),
            clock_.now() - std::chrono::minutes(2));
  EXPECT_NE(dump(), before);
  auto chainAgain = auditchain::LoadChain(ctx(), pool(), demoTenantID());
  ASSERT_TRUE(chainAgain.ok());
  EXPECT_EQ(chainAgain->size(), 5u);
}

TEST_F(SeedDemo, RefusesAnInstallationWithATenantOfItsOwn) {
  const UUID first = seed_tenant({.name = "Erste", .created_at = real_clock().now() - hours(2)});
  seed_tenant({.name = "Zweite"});
  seed_user({.tenant = first, .email = "admin@example.com", .role = "owner"});
  const std::string before = dump();

  Status st = run(false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "installation already has tenant " + first.str() +
                                      "; demo data is only added to an empty installation or to the demo tenant");
  EXPECT_EQ(dump(), before);
}

TEST_F(SeedDemo, MissingCredentialsAreNamedBeforeAnythingRuns) {
  struct Case {
    demoCredentials creds;
    const char* want;
  };
  const Case cases[] = {
      {{"", "o", "a"}, "PELLOMAR_DEMO_INSTALLATION_KEY must be set"},
      {{"k", "", "a"}, "PELLOMAR_DEMO_OWNER_PASSWORD must be set"},
      {{"k", "o", ""}, "PELLOMAR_DEMO_AUDITOR_PASSWORD must be set"},
  };
  for (const Case& c : cases) {
    // A URL that cannot be reached: the check comes before the migrations.
    Status st = RunSeedDemo(ctx(), "postgres://nobody@127.0.0.1:1/none", false, c.creds, clock_);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A reset needs none of them.
  EXPECT_TRUE(run(true, {}).ok());
}

TEST_F(SeedDemo, ResetRemovesTheSetAndOnlyIt) {
  ASSERT_TRUE(run(false).ok());
  ASSERT_TRUE(run(true).ok());
  for (const TableCount& t : kSetCounts) EXPECT_EQ(count(t.table), 0) << t.table;
  // Gone rows are no error.
  ASSERT_TRUE(run(true).ok());

  // Without the demo tenant, only the accounts with the set's ids go; an
  // account that merely uses a demo address stays, as does every tenant.
  const UUID tenant = seed_tenant({.name = "Eigene"});
  const auto lookalike = seed_user({.tenant = tenant, .email = "owner@demo.pellomar.invalid", .role = "owner"});
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(),
                       "INSERT INTO users (id, tenant_id, email, display_name) VALUES ($1, $2, 'x@example.com', "
                       "'Alt')",
                       demoAuditorID(), tenant)
          .ok());
  ASSERT_TRUE(run(true).ok());
  EXPECT_EQ(count("tenants"), 1);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM users WHERE id = $1", lookalike.id), 1);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM users WHERE id = $1", demoAuditorID()), 0);
}

}  // namespace
}  // namespace pellomar::api
