// The jobs pages, automatic drills and the job watchdog on the whole road: a
// real console (first cycle of the drill scheduler 5 s after start) with two
// real agents, one serving app (PostgreSQL), the other sales (PostgreSQL)
// and shop (MariaDB). The jobs list shows the agent's backups and an
// on-demand request, which its cancel menu cancels. Automatic drills are
// switched on for app and sales; after rows are aged by SQL and the console
// restarts, its first cycle queues a drill for app only (sales's agent has
// a drill running), and the watchdog's first pass ends a drill queued
// three hours ago, a drill its agent claimed seven hours ago (which gets a
// cancel for the agent) and a request for a database nobody serves.
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/platform/crypto/hash.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

bool listShows(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

class JobsPagesRoad : public AgentFixture {
 protected:
  // The first console's scheduler must not run before the restart below:
  // on a fast machine its first cycle came right after automatic drills
  // were switched on and took the drill the restarted console is to start.
  std::map<std::string, std::string> console_env() override { return {{"AUTO_DRILL_FIRST_DELAY", "30m"}}; }
  std::string page(const std::string& path) {
    auto r = admin_->get(path);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->body : "";
  }
  std::string databaseID(const std::string& name) {
    return value("SELECT id::text FROM databases WHERE name = $1", name);
  }
  static int rows(const std::string& body) {
    int n = 0;
    for (size_t at = body.find("<tr data-job="); at != std::string::npos; at = body.find("<tr data-job=", at + 1)) ++n;
    return n;
  }
  // A drill row of `name` aged by SQL; its id.
  std::string agedDrill(const std::string& name, const std::string& status, const std::string& claimedBy, int hours) {
    auto id = inst_->db().query_value<std::string>(
        ctx(),
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, claimed_at, claimed_by) "
        "VALUES (gen_random_uuid(), $1::uuid, $2, $3, now() - make_interval(hours => $4::int), "
        "CASE WHEN $3 = 'running' THEN now() - make_interval(hours => $4::int) END, $5) RETURNING drill_id::text",
        tenant_, name, status, hours, claimedBy);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }
};

TEST_F(JobsPagesRoad, ListAutomaticDrillsAndTheWatchdog) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(dbs.postgres("sales").ok());
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  AgentProcess* a = start(once("e2e-jobs-a", "app"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->wait_exit().ok());
  AgentProcess* b = start(once("e2e-jobs-b", "sales,shop"));
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->wait_exit().ok());
  const std::string successes = "SELECT count(*)::text FROM backups WHERE tenant_id = $1::uuid AND status = 'success'";
  ASSERT_EQ(wait_value(successes, tenant_, "3"), "3") << a->log() << b->log();

  // The list shows the agents' backups; filters by type and status.
  std::string p = page("/admin/jobs?type=Backup");
  EXPECT_EQ(rows(p), 3);
  for (const char* name : {"app", "sales", "shop"}) EXPECT_TRUE(listShows(p, "<td>" + std::string(name) + "</td>"));
  EXPECT_EQ(rows(page("/admin/jobs?type=Backup&status=failed")), 0);

  // An on-demand request, cancelled from the list's menu.
  EXPECT_EQ(
      submit("/admin/databases", "/admin/jobs/trigger", {{"kind", "backup_now"}, {"database_id", databaseID("app")}}),
      "/admin/jobs?triggered=backup_now");
  const std::string pendingPage = "/admin/jobs?type=Backup-Now&status=pending";
  p = page(pendingPage);
  ASSERT_EQ(rows(p), 1);
  const std::string request =
      value("SELECT request_id::text FROM backup_requests WHERE tenant_id = $1::uuid AND status = 'pending'", tenant_);
  EXPECT_TRUE(listShows(p, "name=\"job_id\" value=\"" + request + "\""));
  EXPECT_EQ(submit(pendingPage, "/admin/jobs/cancel", {{"job_type", "Backup-Now"}, {"job_id", request}}),
            "/admin/jobs?action=cancelled");
  EXPECT_EQ(value("SELECT status FROM backup_requests WHERE request_id = $1::uuid", request), "cancelled");
  EXPECT_EQ(rows(page(pendingPage)), 0);

  // Automatic drills on for app and sales.
  for (const char* name : {"app", "sales"}) {
    EXPECT_EQ(
        submit("/admin/jobs", "/admin/databases/auto-drill", {{"database_id", databaseID(name)}, {"auto_drill", "on"}}),
        "/admin/recoverability?success=auto_drill")
        << name;
  }

  // Rows aged by SQL, then a restart: the scheduler's first cycle and the
  // watchdog's first pass see them.
  const std::string queued = agedDrill("shop", "queued", "", 3);
  const std::string running = agedDrill("sales", "running", agent_id("e2e-jobs-b"), 7);
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "INSERT INTO backup_requests (tenant_id, database_name, requested_at) "
                               "VALUES ($1::uuid, 'ghost', now() - interval '16 minutes')",
                               tenant_)
                  .ok());
  const std::string url = inst_->console().base_url();
  ASSERT_TRUE(inst_->stop_console().ok());
  ASSERT_TRUE(inst_->start_console(std::stoi(url.substr(url.rfind(':') + 1)), {{"AUTO_DRILL_FIRST_DELAY", "5s"}}).ok());

  EXPECT_TRUE(inst_->console().wait_log("[auto-drill] drill ")) << inst_->console_log();
  EXPECT_TRUE(listShows(inst_->console_log(), "gestartet (db=app tenant=" + tenant_));
  EXPECT_EQ(wait_value("SELECT status FROM drill_runs WHERE drill_id = $1::uuid", queued, "timed_out"), "timed_out");
  // One pass ends both, each by a statement of its own, so the second may
  // land a moment after the first.
  EXPECT_EQ(wait_value("SELECT status FROM drill_runs WHERE drill_id = $1::uuid", running, "timed_out"), "timed_out");
  EXPECT_EQ(wait_value("SELECT cancel::text FROM job_control WHERE job_id = $1::uuid AND job_type = 'Drill'", running,
                       "true"),
            "true");
  // The agent that claimed it learns of the cancel with its next heartbeat.
  // Both agents keep their keys below the host's state; B's is the one
  // whose hash the console holds for it.
  const std::string hash = value("SELECT agent_key_hash FROM agents WHERE id = $1", agent_id("e2e-jobs-b"));
  std::string agentKey;
  for (const std::string& f : b->agent_key_files()) {
    std::string k = read_text(f);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    if (platform::crypto::sha256_hex(k) == hash) agentKey = k;
  }
  ASSERT_NE(agentKey, "");
  auto beat = heartbeat({{"X-API-Key", key_},
                         {"X-Agent-Key", agentKey},
                         {"X-Agent-Hostname", "e2e-jobs-b"},
                         {"X-Agent-Machine-ID", "e2e-jobs-b"}},
                        R"({"hostname":"e2e-jobs-b","machine_id":"e2e-jobs-b","version":"1.3.2"})");
  ASSERT_TRUE(beat.ok()) << beat.error().message();
  EXPECT_EQ(beat->status, 200) << beat->body;
  const auto controls = nlohmann::json::parse(beat->body, nullptr, false)["job_controls"];
  bool cancelled = false;
  for (const auto& [key, c] : controls.items()) {
    cancelled |= key.find(running) != std::string::npos && c.value("cancel", false);
  }
  EXPECT_TRUE(cancelled) << beat->body;
  EXPECT_EQ(value("SELECT status FROM backup_requests WHERE tenant_id = $1::uuid AND database_name = 'ghost'", tenant_),
            "expired");
  auto audited = inst_->db().query_value<int64_t>(
      ctx(),
      "SELECT count(*) FROM audit_log WHERE tenant_id = $1::uuid AND action = 'jobs.watchdog.timeout' "
      "AND details::jsonb->>'job_id' = $2",
      tenant_, queued);
  EXPECT_TRUE(audited.ok() && *audited == 1) << (audited.ok() ? std::to_string(*audited) : audited.error().message());
  // Only app got an automatic drill, and it is still waiting for its agent.
  EXPECT_EQ(value("SELECT string_agg(database_name || ':' || status, ',' ORDER BY database_name) FROM drill_runs "
                  "WHERE tenant_id = $1::uuid AND status = 'queued'",
                  tenant_),
            "app:queued");
}

}  // namespace
}  // namespace pellomar::e2e
