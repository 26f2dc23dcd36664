// The cockpit's reads over a migrated database: unresolved failures and
// their attempts, the padded outcome strip, the coverage reasons, the
// newest evidence of any kind, the newest drill, pending actions.
#include "internal/authifadapter/cockpit_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/agent_store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

class Cockpit : public testing::AgentDB {
 protected:
  CockpitStore store() { return CockpitStore(pool()); }
  UUID db(const std::string& name, const std::string& agent = "", bool fixture = false,
          const std::string& lifecycle = "active") {
    const UUID id = seed_database({.tenant = tenant, .name = name, .lifecycle = lifecycle, .is_fixture = fixture});
    exec("UPDATE databases SET agent_id = NULLIF($2, '') WHERE id = $1", id, agent);
    return id;
  }
  // An agent seen `ago` before now.
  void agent(const std::string& id, const std::string& ago, const std::string& extra = "") {
    exec(
        "INSERT INTO agents (id, tenant_id, hostname, last_seen_at) VALUES ($1::text, $2, $1::text, now() - "
        "$3::interval)",
        id, tenant, ago);
    if (!extra.empty()) exec("UPDATE agents SET " + extra + " WHERE id = $1", id);
  }
  // A backup started `ago` before now; completed then when it succeeded.
  void backup(const UUID& database, const std::string& status, const std::string& ago, const std::string& err = "") {
    exec(
        "INSERT INTO backups (database_id, tenant_id, status, error_message, started_at, completed_at) VALUES "
        "($1, $2, $3::text, $4, now() - $5::interval, CASE WHEN $3::text = 'success' THEN now() - $5::interval END)",
        database, tenant, status, err, ago);
  }
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
};

TEST_F(Cockpit, FailuresAreUnresolvedOnesWithTheirAttempts) {
  const UUID healed = db("healed");
  backup(healed, "failed", "3 hours");
  backup(healed, "success", "1 hour");
  const UUID broken = db("broken", "agent-1");
  agent("agent-1", "10 seconds", "display_name = 'Host Eins'");
  backup(broken, "failed", "5 hours", "boom");
  backup(broken, "failed", "3 hours");
  backup(broken, "failed", "1 hour");
  backup(broken, "failed", "30 hours");  // outside the window
  backup(db("fixture", "", true), "failed", "1 hour");
  // Failed again after a success: only the failure after it counts.
  const UUID relapsed = db("relapsed");
  backup(relapsed, "failed", "6 hours", "before");
  backup(relapsed, "success", "4 hours");
  backup(relapsed, "failed", "2 hours", "after");

  auto f = store().GetCockpitFailures(ctx(), tenant);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->size(), 4u);
  std::vector<CockpitFailure> unresolved;
  for (const CockpitFailure& x : *f) {
    if (x.ObjectName == "relapsed") {
      EXPECT_EQ(x.ErrorText, "after");
      EXPECT_EQ(x.Attempts, 2);
      continue;
    }
    EXPECT_EQ(x.ObjectName, "broken");
    EXPECT_EQ(x.Attempts, 3);
    EXPECT_EQ(x.AgentName, "Host Eins");
    unresolved.push_back(x);
  }
  ASSERT_EQ(unresolved.size(), 3u);
  EXPECT_GT(unresolved[0].FailedAt, unresolved[1].FailedAt);
  EXPECT_EQ(unresolved[2].ErrorText, "boom");
  EXPECT_EQ((*f)[1].ObjectName, "relapsed");  // newest first across databases

  auto health = store().GetCockpitHealth(ctx(), tenant);
  ASSERT_TRUE(health.ok()) << health.error().message();
  ASSERT_EQ(health->size(), 3u);
  EXPECT_EQ((*health)[0].ObjectName, "broken");  // newest backup failed: first
  EXPECT_EQ((*health)[0].LastStatus, "failed");
  EXPECT_EQ((*health)[0].LastError, "boom");
  EXPECT_TRUE((*health)[0].AgentOnline);
  EXPECT_FALSE((*health)[0].LastFailedJobID.empty());
  EXPECT_FALSE((*health)[0].LastBackupAt);
  EXPECT_TRUE((*health)[1].LastBackupAt);
}

TEST_F(Cockpit, SparklinesKeepTheNewestFourteenAndPadWithNone) {
  const UUID few = db("few");
  for (const char* ago : {"5 days", "4 days", "3 days", "2 days"}) backup(few, "success", ago);
  backup(few, "failed", "1 day");
  const UUID many = db("many");
  for (int i = 16; i >= 1; --i) backup(many, i == 1 ? "failed" : "success", std::to_string(i) + " hours");
  backup(many, "failed", "20 days");
  backup(db("fixture", "", true), "success", "1 hour");

  const auto s = store().GetCockpitSparklines(ctx(), tenant);
  ASSERT_EQ(s.size(), 2u);
  std::vector<SparkPoint> want(9, SparkPoint::None);
  want.insert(want.end(), 4, SparkPoint::Success);
  want.push_back(SparkPoint::Failed);
  EXPECT_EQ(s.at("few"), want);
  want.assign(kSparklinePoints - 1, SparkPoint::Success);
  want.push_back(SparkPoint::Failed);
  EXPECT_EQ(s.at("many"), want);
}

// The newest error of either source wins, whichever it is (a request
// without a completion time counts as the oldest, and of a database's
// requests only the newest speaks); the newest events of both kinds are cut
// to the limit together.
TEST_F(Cockpit, HealthErrorAndEventsTakeTheNewestOfBothSources) {
  struct Case {
    const char* name;
    const char* backupAgo;   // nullptr: no failed backup
    const char* requestAgo;  // nullptr: no failed request; "-": not completed
    const char* want;
  };
  const Case cases[] = {
      {"request-newer", "5 hours", "1 hour", "request failed"}, {"backup-newer", "1 hour", "5 hours", "backup failed"},
      {"request-only", nullptr, "1 hour", "request failed"},    {"backup-only", "1 hour", nullptr, "backup failed"},
      {"request-undated", "5 hours", "-", "backup failed"},
  };
  for (const Case& c : cases) {
    const UUID id = db(c.name);
    if (c.backupAgo) backup(id, "failed", c.backupAgo, "backup failed");
    if (!c.requestAgo) continue;
    const std::string ago = c.requestAgo;
    exec(
        "INSERT INTO backup_requests (tenant_id, database_name, status, completed_at, error) VALUES "
        "($1, $2::text, 'failed', now() - NULLIF($3, '-')::interval, 'request failed'), "
        "($1, $2::text, 'failed', now() - interval '10 hours', 'older request')",
        tenant, std::string(c.name), ago);
  }
  auto health = store().GetCockpitHealth(ctx(), tenant);
  ASSERT_TRUE(health.ok()) << health.error().message();
  ASSERT_EQ(health->size(), std::size(cases));
  for (const CockpitHealth& h : *health) {
    for (const Case& c : cases) {
      if (h.ObjectName == c.name) {
        EXPECT_EQ(h.LastError, c.want) << c.name;
      }
    }
  }

  const UUID app = db("app");
  backup(app, "success", "3 hours");
  backup(app, "success", "1 hour");
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at, completed_at) VALUES "
      "(gen_random_uuid(), $1, 'app', 'success', true, now() - interval '2 hours', now() - interval '2 hours')",
      tenant);
  auto events = store().GetCockpitEvents(ctx(), tenant, 2);
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Action, "Backup erfolgreich");
  EXPECT_EQ((*events)[1].Action, "Restore-Test bestanden");
}

TEST_F(Cockpit, CoverageReasonsInTheirOrder) {
  struct Case {
    const char* agent;
    std::string extra;
    bool registered;
    std::string reason;
    int failedHoursAgo = -1;    // a failed backup saying the agent lacks the database
    bool laterSuccess = false;  // and a success after it
  };
  const Case cases[] = {
      {"a-null-count", "discovered_count = NULL", true, ""},
      {"b-zero", "discovered_count = 0", true, "zero_discovered"},
      {"c-error", "discovered_count = 0, discovery_error = 'scan failed'", true, "discovery_error"},
      {"d-none-registered", "discovered_count = 2", false, "no_registered_dbs"},
      {"e-not-found", "discovered_count = 2", true, "db_not_found_on_agent"},
      {"g-backup-not-found", "discovered_count = 2", true, "db_not_found_on_agent", 2},
      {"h-found-again", "discovered_count = 2", true, "", 2, true},
      {"i-yesterday", "discovered_count = 2", true, "", 25},
  };
  for (const Case& c : cases) {
    agent(c.agent, "5 seconds", c.extra);
    if (!c.registered) continue;
    const UUID id = db(std::string("db-") + c.agent, c.agent);
    if (c.failedHoursAgo >= 0) {
      exec(
          "INSERT INTO backups (database_id, tenant_id, status, started_at, error_message) VALUES "
          "($1, $2, 'failed', now() - make_interval(hours => $3::int), 'Database not found on this agent: x')",
          id, tenant, static_cast<int64_t>(c.failedHoursAgo));
    }
    if (c.laterSuccess) {
      exec(
          "INSERT INTO backups (database_id, tenant_id, status, started_at) VALUES "
          "($1, $2, 'success', now() - interval '10 minutes')",
          id, tenant);
    }
  }
  exec(
      "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, completed_at, error) VALUES "
      "($1, 'db-e-not-found', 'failed', 'e-not-found', now(), 'Database NOT FOUND on this agent: db-e')",
      tenant);
  agent("f-stale", "181 seconds", "discovered_count = 0");

  auto got = store().GetCoverageSignalAgents(ctx(), tenant);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::map<std::string, std::string> reasons;
  for (const auto& a : *got) reasons[a.AgentID] = a.Reason;
  std::map<std::string, std::string> want;
  for (const Case& c : cases) {
    if (!c.reason.empty()) want[c.agent] = c.reason;
  }
  EXPECT_EQ(reasons, want);
  for (const auto& a : *got) {
    if (a.Reason == "discovery_error") {
      EXPECT_EQ(a.Detail, "scan failed");
    }
  }
}

TEST_F(Cockpit, StatsDrillsAndPendingActions) {
  const UUID app = db("app");
  const UUID fixture = db("fixture", "", true);
  db("empty");
  db("paused_empty", "", false, "paused");
  const UUID b =
      pool()
          .query_value<UUID>(ctx(),
                             "INSERT INTO backups (database_id, tenant_id, status, started_at, completed_at) "
                             "VALUES ($1, $2, 'success', now() - interval '3 hours', now() - interval '3 hours') "
                             "RETURNING id",
                             app, tenant)
          .value();
  exec(
      "INSERT INTO restore_tests (id, tenant_id, backup_id, success, tested_at) "
      "VALUES (gen_random_uuid(), $1, $2, true, now() - interval '1 hour')",
      tenant, b);
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, success, started_at, completed_at) VALUES "
      "(gen_random_uuid(), $1, 'app', 'success', true, now() - interval '5 hours', now() - interval '5 hours'), "
      "(gen_random_uuid(), $1, 'fixture', 'success', true, now() - interval '2 hours', now() - interval '2 hours'), "
      "(gen_random_uuid(), $1, 'app', 'queued', NULL, now(), NULL)",
      tenant);

  auto stats = store().GetDashboardStats(ctx(), tenant);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->DatabasesWithoutBackup, 1);  // the paused one does not count
  EXPECT_EQ(stats->RunningJobsNow, 1);
  ASSERT_TRUE(stats->OldestBackupAt);
  auto tested = pool().query_value<TimePoint>(ctx(), "SELECT tested_at FROM restore_tests WHERE backup_id = $1", b);
  EXPECT_EQ(*stats->OldestBackupAt, *tested);  // the restore test is the newest evidence

  const auto tenantWide = store().LastSuccessfulDrillAt(ctx(), tenant, UUID());
  const auto own = store().LastSuccessfulDrillAt(ctx(), tenant, fixture);
  ASSERT_TRUE(tenantWide && own);
  EXPECT_LT(*tenantWide, *own);  // the fixture's drill counts only when asked for by id

  auto pending = store().GetPendingActions(ctx(), tenant);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].JobType, "Drill");
  EXPECT_EQ((*pending)[0].Status, "queued");

  auto events = store().GetCockpitEvents(ctx(), tenant, 20);
  ASSERT_TRUE(events.ok()) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Action, "Backup erfolgreich");
  EXPECT_EQ((*events)[1].Action, "Restore-Test bestanden");
}

}  // namespace
}  // namespace pellomar::authifadapter
