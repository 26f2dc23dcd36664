// Drills and restores into a new database from end to end: a real agent
// daemon backs up real databases through the real console, then claims a
// queued drill and a restore job at its next heartbeat and restore poll,
// and the console records what it reports.
#include <string>

#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class DrillRoad : public AgentFixture {};

TEST_F(DrillRoad, AQueuedDrillAndARestoreIntoANewDatabaseRunOnTheDaemon) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("drillapp").ok());
  ASSERT_TRUE(dbs.postgres("drillsales").ok());
  // Registered for the clean-up; the agent creates it.
  ASSERT_TRUE(dbs.postgres("drillsales_copy").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "DROP DATABASE drillsales_copy").ok());
  const char* seed =
      "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 5);"
      "CREATE TABLE tags (id int); INSERT INTO tags SELECT generate_series(1, 7)";
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillapp", seed).ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillsales", seed).ok());

  AgentOptions o = options("e2e-drill-1");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "drillapp,drillsales";
  o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
  o.env["PELLOMAR_BACKUP_INTERVAL"] = "1h";
  o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  const std::string agent = agent_id("e2e-drill-1");
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
                       "WHERE d.agent_id = $1 AND b.status::text = 'success'",
                       agent, "2"),
            "2");
  const auto backupOf = [&](const std::string& db) {
    return value(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
        "AND d.name = '" +
            db + "' AND b.status::text = 'success'",
        agent);
  };

  // Queued as the approved drill form and the targeted restore form would.
  const std::string drill = value(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status) "
      "VALUES (gen_random_uuid(), $1::uuid, 'drillapp', '" +
          backupOf("drillapp") +
          "'::uuid, 'queued') "
          "RETURNING drill_id::text",
      tenant_);
  ASSERT_FALSE(drill.empty());
  const auto restore = [&](const std::string& target) {
    return value(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, backup_id) "
        "SELECT d.tenant_id, d.id, d.name, 'postgresql', '" +
            target + "', '" + backupOf("drillsales") +
            "'::uuid FROM databases d WHERE d.tenant_id = $1::uuid AND d.name = 'drillsales' RETURNING id::text",
        tenant_);
  };
  const std::string job = restore("drillsales_copy");
  ASSERT_FALSE(job.empty());

  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, success, rto_ms > 0, rows_asserted, row_count_ok, "
                       "cleanup_status, claimed_by = '" +
                           agent +
                           "') FROM drill_runs WHERE drill_id::text = $1 "
                           "AND status IN ('success', 'failed')",
                       drill, "success|t|t|12|t|removed|t"),
            "success|t|t|12|t|removed|t")
      << a->log();
  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, table_count, total_rows, claimed_by = '" + agent +
                           "') FROM restore_to_db_jobs WHERE id::text = $1 AND status <> 'running'",
                       job, "success|2|12|t"),
            "success|2|12|t")
      << a->log();
  auto copied = CustomerDatabases::postgres_value(
      "drillsales_copy", "SELECT (SELECT count(*) FROM items) || '|' || (SELECT count(*) FROM tags)");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(*copied, "5|7");
  EXPECT_EQ(value("SELECT count(*)::text FROM audit_log WHERE tenant_id = $1::uuid AND action IN "
                  "('restore_drill_completed', 'restore_to_db.completed')",
                  tenant_),
            "2");

  // A target that exists on the server fails the job and stays as it was.
  // (A restored target is never queued twice: the console holds each
  // successful target name once.)
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillapp", "INSERT INTO tags VALUES (100)").ok());
  const std::string again = restore("drillapp");
  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, error_message) FROM restore_to_db_jobs WHERE id::text = $1 "
                       "AND status <> 'running'",
                       again, "failed|target database \"drillapp\" already exists"),
            "failed|target database \"drillapp\" already exists");
  auto kept = CustomerDatabases::postgres_value("drillapp", "SELECT count(*)::text FROM tags");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "8");
  EXPECT_TRUE(a->running()) << "the daemon went on with its loop";
}

}  // namespace
}  // namespace pellomar::e2e
