// Drills and restores into a new database from end to end: a real agent
// daemon backs up real databases through the real console, then claims a
// queued drill and a restore job at its next heartbeat and restore poll,
// and the console records what it reports.
#include <string>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/http/client.hpp"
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

  // The completed drill is the RTO evidence of its database: with an RPO of
  // 1 hour saved on the page both dimensions are met, while the other
  // database is unchecked until its newest backup is a day and more old.
  const auto pageRow = [&](const std::string& name) {
    auto page = admin_->get("/admin/compliance");
    EXPECT_TRUE(page.ok() && page->status == 200);
    const std::string body = page.ok() ? page->body : "";
    const size_t at = body.find("<strong>" + name + "</strong>");
    return at == std::string::npos ? std::string() : body.substr(at, body.find("</tr>", at) - at);
  };
  const std::string appID = value("SELECT id::text FROM databases WHERE agent_id = $1 AND name = 'drillapp'", agent);
  EXPECT_EQ(submit("/admin/compliance?edit=" + appID, "/admin/compliance/targets/save",
                   {{"database_id", appID}, {"rpo_hours", "1"}, {"rto_minutes", "60"}}),
            "/admin/compliance?success=saved");
  std::string row = pageRow("drillapp");
  EXPECT_NE(row.find("RTO: Erfüllt"), std::string::npos) << row;
  EXPECT_NE(row.find("RPO: Erfüllt"), std::string::npos) << row;
  EXPECT_NE(pageRow("drillsales").find("RTO: Ungeprüft"), std::string::npos);
  ASSERT_TRUE(inst_->db()
                  .exec_params(
                      ctx(), "UPDATE backups SET completed_at = completed_at - interval '30 hours' WHERE id = $1::uuid",
                      backupOf("drillsales"))
                  .ok());
  row = pageRow("drillsales");
  EXPECT_NE(row.find("RPO: Verletzt"), std::string::npos) << row;
  EXPECT_NE(row.find("RPO 30,"), std::string::npos) << row;

  const std::string tok = "pmt_e2e_recoverability";
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "INSERT INTO api_tokens (tenant_id, name, token_hash, prefix, role, created_by) "
                               "SELECT $1::uuid, 'recoverability', $2, 'pmt_e2e_', 'operator', u.id FROM users u "
                               "WHERE u.tenant_id = $1::uuid ORDER BY u.created_at LIMIT 1",
                               tenant_, platform::crypto::sha256_hex(tok))
                  .ok());
  platform::http::ClientRequest req;
  req.url = "/api/v1/recoverability";
  req.headers.set("Authorization", "Bearer " + tok);
  auto rec = inst_->console().send(std::move(req));
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->status, 200) << rec->body;
  const size_t at = rec->body.find("\"database_name\":\"drillapp\"");
  ASSERT_NE(at, std::string::npos) << rec->body;
  const std::string entry = rec->body.substr(at, rec->body.find("\"is_verified\"", at) + 19 - at);
  EXPECT_NE(entry.find("\"drill\":{\"drill_id\":\"" + drill + "\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"is_verified\":true"), std::string::npos) << entry;

  // A target that exists fails the job and stays as it was.
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillsales_copy", "INSERT INTO tags VALUES (100)").ok());
  const std::string again = restore("drillsales_copy");
  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, error_message) FROM restore_to_db_jobs WHERE id::text = $1 "
                       "AND status <> 'running'",
                       again, "failed|target database \"drillsales_copy\" already exists"),
            "failed|target database \"drillsales_copy\" already exists");
  auto kept = CustomerDatabases::postgres_value("drillsales_copy", "SELECT count(*)::text FROM tags");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "8");
  EXPECT_TRUE(a->running()) << "the daemon went on with its loop";
}

}  // namespace
}  // namespace pellomar::e2e
