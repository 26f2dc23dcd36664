// The databases page on the whole road: a real console with a real agent
// that registers app and sales (PostgreSQL) and shop (MariaDB). The page
// lists them before and after their first backups with the agent's
// verification restores as evidence; sales paused on the
// page is skipped by the agent's next cycle; immediate backups requested
// over the token API are claimed by the running agent and reported
// finished by the run status, and the token API lists them, repeats a keyed
// immediate backup without a second request, shows it finished and queues
// one drill at a time; a token whose creator is limited to app leaves shop
// alone; the tenant's Prometheus scrape counts the completions and shows
// the agent online.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/crypto/hash.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

bool pageShows(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

class DatabasesRoad : public AgentFixture {
 protected:
  std::string page(const std::string& path = "/admin/databases") {
    auto r = admin_->get(path);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->body : "";
  }
  std::string databaseID(const std::string& name) {
    return value("SELECT id::text FROM databases WHERE name = $1", name);
  }
  // The row of `name` on the page: from its row tag to the next one.
  std::string row(const std::string& body, const std::string& name) {
    const size_t at = body.find("data-database=\"" + databaseID(name) + "\"");
    if (at == std::string::npos) return "";
    const size_t end = body.find("<tr ", at);
    return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  // A bearer token of `user` (an id) with `role`; the token.
  std::string token(const std::string& user, const std::string& role, const std::string& name) {
    const std::string t = "pmt_e2e_" + name;
    auto n = inst_->db().exec_params(ctx(),
                                     "INSERT INTO api_tokens (tenant_id, name, token_hash, prefix, role, created_by) "
                                     "VALUES ($1::uuid, $2, $3, 'pmt_e2e_', $4, $5::uuid)",
                                     tenant_, name, platform::crypto::sha256_hex(t), role, user);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return t;
  }
  Result<platform::http::ClientResponse> bulk(const std::string& tok, const std::string& action,
                                              const std::vector<std::string>& names) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& n : names) ids.push_back(databaseID(n));
    platform::http::ClientRequest req;
    req.method = "POST";
    req.url = "/api/v1/databases/actions";
    req.body = nlohmann::json{{"action", action}, {"ids", ids}}.dump();
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer " + tok);
    return inst_->console().send(std::move(req));
  }
  // A token API call; with an Idempotency-Key when `key` is given.
  Result<platform::http::ClientResponse> api(const std::string& method, const std::string& path, const std::string& tok,
                                             const std::string& key = "") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = path;
    req.headers.set("Authorization", "Bearer " + tok);
    if (!key.empty()) req.headers.set("Idempotency-Key", key);
    return inst_->console().send(std::move(req));
  }
  int64_t audits(const std::string& action) {
    auto n = inst_->db().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM audit_log WHERE tenant_id = $1::uuid AND action = $2", tenant_, action);
    return n.ok() ? *n : -1;
  }
};

TEST_F(DatabasesRoad, ListPauseAndImmediateBackupsOverTheTokenAPI) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(dbs.postgres("sales").ok());
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  const std::string agent = agent_id("e2e-databases");
  const std::string names = "SELECT string_agg(name, ',' ORDER BY name) FROM databases WHERE agent_id = $1";

  // Registered, not yet backed up: the daemon backs nothing up by itself.
  AgentOptions daemon = options("e2e-databases");
  daemon.env["PELLOMAR_DISCOVERY_INCLUDE"] = "app,sales,shop";
  AgentProcess* d = start(daemon);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(wait_value(names, agent, "app,sales,shop"), "app,sales,shop");
  std::string p = page();
  for (const char* name : {"app", "sales", "shop"}) EXPECT_TRUE(pageShows(row(p, name), "noch kein Backup")) << name;
  EXPECT_TRUE(pageShows(row(p, "app"), "PostgreSQL"));
  EXPECT_TRUE(pageShows(row(p, "shop"), "MariaDB"));
  EXPECT_TRUE(pageShows(row(p, "shop"), ">n/a<"));
  ASSERT_TRUE(d->terminate().ok());

  // The first cycle backs up all three.
  AgentProcess* first = start(once("e2e-databases", "app,sales,shop"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_exit().ok());
  const std::string successes =
      "SELECT count(DISTINCT database_id)::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND b.status = 'success'";
  ASSERT_EQ(wait_value(successes, agent, "3"), "3") << first->log();
  p = page();
  for (const char* name : {"app", "sales", "shop"}) {
    const std::string r = row(p, name);
    EXPECT_FALSE(pageShows(r, "noch kein Backup")) << name;
    // The agent proves each backup by a verification restore, which the
    // row counts as its restore evidence.
    EXPECT_TRUE(pageShows(r, ">bestanden<")) << name << ": " << r;
  }

  // sales paused on the page: the next cycle skips it.
  EXPECT_EQ(submit("/admin/databases", "/admin/databases/pause", {{"database_id", databaseID("sales")}}),
            "/admin/databases?success=paused");
  EXPECT_TRUE(pageShows(row(page(), "sales"), "pausiert"));
  AgentProcess* second = start(once("e2e-databases", "app,sales,shop"));
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->wait_exit().ok());
  EXPECT_TRUE(second->wait_log("skipping backup for sales"));
  EXPECT_TRUE(pageShows(second->log(), "database_paused")) << second->log();

  // Immediate backups over the token API, claimed by the running agent.
  const std::string admin = value("SELECT id::text FROM users WHERE email = $1", Installation::kAdminEmail);
  AgentProcess* running = start(daemon);
  ASSERT_NE(running, nullptr);
  const std::string adminToken = token(admin, "admin", "admin-token");
  auto queued = bulk(adminToken, "backup_now", {"app", "shop"});
  ASSERT_TRUE(queued.ok()) << queued.error().message();
  ASSERT_EQ(queued->status, 200) << queued->body;
  EXPECT_EQ(nlohmann::json::parse(queued->body)["queued"], 2) << queued->body;
  const std::string done =
      "SELECT count(*)::text FROM backup_requests WHERE tenant_id = $1::uuid AND status = 'completed' "
      "AND requested_by = 'api:pmt_e2e_'";
  EXPECT_EQ(wait_value(done, tenant_, "2"), "2") << running->log();
  auto status = admin_->get("/admin/databases/run-status");
  ASSERT_TRUE(status.ok());
  std::map<std::string, std::string> states;
  const auto statusDoc = nlohmann::json::parse(status->body);
  for (const auto& item : statusDoc["databases"]) {
    states[item["database_id"].get<std::string>()] = item["state"].get<std::string>();
  }
  EXPECT_EQ(states[databaseID("app")], "completed") << status->body;
  EXPECT_EQ(states[databaseID("shop")], "completed") << status->body;
  EXPECT_EQ(audits("bulk.databases.backup_now"), 1);
  EXPECT_EQ(audits("bulk.databases.backup_now.item"), 2);

  // The token API's reads and triggers against the running agent.
  auto listed = api("GET", "/api/v1/databases", adminToken);
  ASSERT_TRUE(listed.ok() && listed->status == 200) << (listed.ok() ? listed->body : listed.error().message());
  std::vector<std::string> listedNames;
  const nlohmann::json listedDoc = nlohmann::json::parse(listed->body);
  for (const auto& item : listedDoc["items"]) listedNames.push_back(item["name"]);
  EXPECT_EQ(listedNames, (std::vector<std::string>{"app", "sales", "shop"}));

  const std::string backupNow = "/api/v1/databases/" + databaseID("app") + "/backup-now";
  auto once = api("POST", backupNow, adminToken, "e2e-once");
  auto twice = api("POST", backupNow, adminToken, "e2e-once");
  ASSERT_TRUE(once.ok() && twice.ok());
  ASSERT_EQ(once->status, 200) << once->body;
  EXPECT_EQ(twice->body, once->body);
  const std::string job = nlohmann::json::parse(once->body)["job_id"];
  EXPECT_EQ(value("SELECT count(*)::text FROM backup_requests WHERE requested_at > now() - interval '10 minutes' "
                  "AND database_name = $1 AND requested_by = 'api:pmt_e2e_'",
                  "app"),
            "2");  // the bulk action's and this one
  EXPECT_EQ(wait_value("SELECT status FROM backup_requests WHERE request_id = $1::uuid", job, "completed"), "completed")
      << running->log();
  auto detail = api("GET", "/api/v1/jobs/" + job + "?job_type=Backup-Now", adminToken);
  ASSERT_TRUE(detail.ok() && detail->status == 200) << (detail.ok() ? detail->body : detail.error().message());
  EXPECT_EQ(nlohmann::json::parse(detail->body)["status"], "completed") << detail->body;
  auto backups = api("GET", "/api/v1/backups", adminToken);
  ASSERT_TRUE(backups.ok() && backups->status == 200);
  const nlohmann::json newest = nlohmann::json::parse(backups->body)["items"][0];
  const std::string stored = value(
      "SELECT b.size_bytes::text FROM backups b JOIN backup_requests r ON r.request_id = $1::uuid "
      "JOIN databases d ON d.name = r.database_name AND d.id = b.database_id "
      "WHERE b.status = 'success' ORDER BY b.created_at DESC LIMIT 1",
      job);
  EXPECT_EQ(newest["database_name"], "app") << backups->body;
  EXPECT_EQ(newest["status"], "success");
  EXPECT_EQ(std::to_string(newest["size_bytes"].get<int64_t>()), stored);
  EXPECT_NE(stored, "0");

  const std::string drill = "/api/v1/databases/" + databaseID("app") + "/drill";
  auto queuedDrill = api("POST", drill, adminToken);
  ASSERT_TRUE(queuedDrill.ok());
  ASSERT_EQ(queuedDrill->status, 200) << queuedDrill->body;
  EXPECT_EQ(nlohmann::json::parse(queuedDrill->body)["status"], "queued");
  auto secondDrill = api("POST", drill, adminToken);
  ASSERT_TRUE(secondDrill.ok());
  // A drill the agent already finished in between frees the database again.
  if (secondDrill->status != 409) {
    EXPECT_EQ(value("SELECT status IN ('queued', 'running')::text FROM drill_runs WHERE id = $1::uuid",
                    nlohmann::json::parse(queuedDrill->body)["job_id"].get<std::string>()),
              "false")
        << secondDrill->body;
  }
  EXPECT_EQ(audits("api.drill.trigger"), 2);

  const std::string viewer = value(
      "WITH u AS (INSERT INTO users (tenant_id, email, display_name) VALUES ($1::uuid, 'viewer@e2e.test', 'V') "
      "RETURNING id), m AS (INSERT INTO memberships (user_id, tenant_id, role) SELECT id, $1::uuid, 'viewer' "
      "FROM u) SELECT id::text FROM u",
      tenant_);
  auto refused = api("POST", backupNow, token(viewer, "viewer", "viewer-token"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 403) << refused->body;
  // The tenant's scrape counts every PostgreSQL completion and shows the
  // running agent online.
  platform::http::ClientRequest scrape;
  scrape.method = "GET";
  scrape.url = "/metrics";
  scrape.headers.set("Authorization", "Bearer " + token(admin, "admin", "scraper"));
  auto metrics = inst_->console().send(std::move(scrape));
  ASSERT_TRUE(metrics.ok()) << metrics.error().message();
  ASSERT_EQ(metrics->status, 200) << metrics->body;
  const std::string completed = value(
      "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND d.engine = 'postgresql' AND b.status = 'success'",
      agent);
  EXPECT_TRUE(pageShows(
      metrics->body, "\npellomar_backup_completed_total{engine=\"postgresql\",result=\"success\"} " + completed + "\n"))
      << completed << "\n"
      << metrics->body;
  const size_t online = metrics->body.find("\npellomar_agent_online{agent_id=\"" + agent + "\",");
  ASSERT_NE(online, std::string::npos) << metrics->body;
  const std::string onlineLine = metrics->body.substr(online + 1, metrics->body.find('\n', online + 1) - online - 1);
  EXPECT_EQ(onlineLine.substr(onlineLine.size() - 2), " 1") << onlineLine;

  // A token acts within its creator's scopes.
  auto scoped = inst_->db().query_value<std::string>(
      ctx(),
      "WITH u AS (INSERT INTO users (tenant_id, email, display_name) VALUES ($1::uuid, 'ops@e2e.test', 'Ops') "
      "RETURNING id), m AS (INSERT INTO memberships (user_id, tenant_id, role) SELECT id, $1::uuid, 'operator' "
      "FROM u), s AS (INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, scope_id) "
      "SELECT id, $1::uuid, 'database', $2::uuid FROM u) SELECT id::text FROM u",
      tenant_, databaseID("app"));
  ASSERT_TRUE(scoped.ok()) << scoped.error().message();
  auto limited = bulk(token(*scoped, "operator", "ops-token"), "backup_now", {"app", "shop"});
  ASSERT_TRUE(limited.ok());
  ASSERT_EQ(limited->status, 200) << limited->body;
  auto outcome = nlohmann::json::parse(limited->body);
  EXPECT_EQ(outcome["results"][1]["status"], "skipped") << limited->body;
  EXPECT_EQ(outcome["results"][1]["reason"], "keine Berechtigung (Scope)");
  EXPECT_NE(outcome["results"][0]["status"], "skipped") << limited->body;
}

}  // namespace
}  // namespace pellomar::e2e
