// The agents pages on the whole road, driven as a signed-in owner drives
// them: a running agent with two PostgreSQL databases and a MariaDB one is
// listed online; the configuration saved on its detail page reaches it and
// shapes its next MariaDB dump; paused from the list it is refused and
// starts no backup until it is resumed. A second host's agent is deleted
// with its databases, backups and artifact files, while the first, whose
// database is on legal hold, cannot be. A host that lost its agent key is
// let in again after the key is reset on the detail page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/platform/crypto/hash.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The number of lines of `log` that hold `part`.
int linesWith(const std::string& log, const std::string& part) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += holds(line, part);
  return n;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

class AgentsPage : public AgentFixture {
 protected:
  // A form of `from` posted as the browser posts it, with the page as its
  // Referer; the redirect's target, else the status and the body.
  std::string submitFrom(const std::string& from, const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
    if (auto shown = admin_->get(from); !shown.ok()) return "error: " + shown.error().message();
    platform::http::Values form;
    for (const auto& [k, v] : fields) form.add(k, v);
    auto r = admin_->post(action, form, {{"Referer", admin_->base_url() + from}});
    if (!r.ok()) return "error: " + r.error().message();
    if (r->status != 303) return std::to_string(r->status) + " " + r->body;
    return std::string(r->headers.get("Location"));
  }
  // Polls until `a` logged `n` lines that hold `part`.
  static bool waitLines(const AgentProcess& a, const std::string& part, int n) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (linesWith(a.log(), part) < n) {
      if (!a.running() || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  std::string databaseID(const std::string& name) {
    return value("SELECT id::text FROM databases WHERE name = $1", name);
  }
  // The agent's key as its key file holds it, once the file holds one
  // other than `other`; "" when none came.
  static std::string waitAgentKey(const AgentProcess& a, const std::string& other) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    for (;;) {
      for (const auto& f : a.agent_key_files()) {
        if (std::string k = trimmed(read_text(f)); !k.empty() && k != other) return k;
      }
      if (!a.running() || std::chrono::steady_clock::now() >= until) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

TEST_F(AgentsPage, ListConfigurePauseDeleteAndResetAnAgent) {
  CustomerDatabases dbs;
  for (const char* n : {"ag_app", "ag_sales", "ag_ledger"}) ASSERT_TRUE(dbs.postgres(n).ok()) << n;
  ASSERT_TRUE(dbs.mariadb_database("ag_shop").ok());
  const std::string first = agent_id("e2e-agents-1");
  const std::string second = agent_id("e2e-agents-2");

  // The second host backs its database up once, meanwhile.
  AgentOptions other = once("e2e-agents-2", "ag_ledger");
  other.state_dir = inst_->dir() + "/host-2";
  AgentProcess* b = start(other);
  ASSERT_NE(b, nullptr);

  AgentOptions daemon = options("e2e-agents-1");
  daemon.env["PELLOMAR_DISCOVERY_INCLUDE"] = "ag_app,ag_sales,ag_shop";
  AgentProcess* a = start(daemon);
  ASSERT_NE(a, nullptr);
  const std::string names = "SELECT string_agg(name, ',' ORDER BY name) FROM databases WHERE agent_id = $1";
  ASSERT_EQ(wait_value(names, first, "ag_app,ag_sales,ag_shop"), "ag_app,ag_sales,ag_shop");

  // The configuration saved on the detail page reaches the running agent.
  const std::string detail = "/admin/agents/" + first;
  EXPECT_EQ(submitFrom(detail, "/admin/agents/config",
                       {{"agent_id", first},
                        {"profile", ""},
                        {"cores", "0"},
                        {"parallel_jobs", "2"},
                        {"compression", "gzip"},
                        {"compression_level", "0"}}),
            detail + "?success=config_saved");
  EXPECT_NE(a->wait_line({"console-config: applied (", "parallel_jobs=2", "compression=gzip"}), "");

  // Paused from the list: heartbeats are refused, and a backup asked for
  // meanwhile is not claimed.
  ASSERT_TRUE(holds(agent_row(first), "action=\"/admin/agents/pause\""));
  EXPECT_EQ(submit("/admin/agents", "/admin/agents/pause", {{"agent_id", first}}), "/admin/agents?success=paused");
  EXPECT_NE(a->wait_line({"warning: heartbeat failed", "403"}), "");
  EXPECT_TRUE(holds(agent_row(first), ">pausiert<"));
  const std::string refusedClaim = "warning: backup-request claim failed";
  const int refusedBefore = linesWith(a->log(), refusedClaim);
  EXPECT_TRUE(holds(submit("/admin/databases", "/admin/databases/actions",
                           {{"action", "backup_now"}, {"database_id", databaseID("ag_shop")}}),
                    "/admin/databases?"));
  const std::string request =
      "SELECT string_agg(status, ',') FROM backup_requests WHERE tenant_id = $1::uuid AND database_name = 'ag_shop'";
  ASSERT_EQ(value(request, tenant_), "pending");
  // Two refused claims after the request: the second began after it was
  // stored.
  EXPECT_TRUE(waitLines(*a, refusedClaim, refusedBefore + 2)) << a->log();
  const std::string backups =
      "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1";
  EXPECT_EQ(value(request, tenant_), "pending");
  EXPECT_EQ(value(backups, first), "0");
  EXPECT_EQ(a->log().find("backup via "), std::string::npos) << a->log();

  // Resumed, it claims the backup: a gzip dump under the saved setting.
  EXPECT_EQ(submit("/admin/agents", "/admin/agents/resume", {{"agent_id", first}}), "/admin/agents?success=active");
  EXPECT_EQ(wait_value(request, tenant_, "completed"), "completed") << a->log();
  EXPECT_NE(a->wait_line({"backup via mariadb-dump: ", ".sql.gz"}), "") << a->log();
  const std::string shopBackup = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND d.name = 'ag_shop' AND b.status = 'success'",
      first);
  ASSERT_FALSE(shopBackup.empty()) << a->log();
  EXPECT_TRUE(pipeline("\"$1\" --raw \"$2\" \"$3\" | gzip -t",
                       {decrypt_binary(), a->encryption_key_file(), artifact(shopBackup)})
                  .ok());

  // The list: online, three databases, none failed.
  const std::string row = agent_row(first);
  EXPECT_TRUE(holds(row, "<span class=\"pill pill-success\">online</span>")) << row;
  EXPECT_TRUE(holds(row, "<td>3</td>")) << row;
  EXPECT_FALSE(holds(row, "fehlgeschlagen")) << row;
  EXPECT_FALSE(holds(page("/admin/agents"), "mit Fehler"));

  // A database on legal hold keeps its agent, rows and files in place.
  EXPECT_EQ(submit("/admin/retention", "/admin/retention/legal-hold",
                   {{"database_id", databaseID("ag_shop")}, {"hold", "true"}}),
            "/admin/retention?success=legalhold_set");
  EXPECT_EQ(submit("/admin/agents", "/admin/agents/delete", {{"agent_id", first}}),
            "/admin/agents?error=delete_legal_hold");
  EXPECT_TRUE(holds(page("/admin/agents?error=delete_legal_hold"),
                    "Agent kann nicht gelöscht werden: Datenbanken unter Legal Hold."));
  EXPECT_EQ(value(names, first), "ag_app,ag_sales,ag_shop");
  EXPECT_EQ(value(backups, first), "1");
  EXPECT_TRUE(fs::exists(artifact(shopBackup)));

  // The second agent goes with its databases, backups and artifacts.
  auto done = b->wait_exit();
  ASSERT_TRUE(done.ok()) << done.error().message();
  ASSERT_EQ(done->code, 0) << b->log();
  const std::string ledgerBackup = value(
      "SELECT string_agg(b.id::text, ',') FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND b.status = 'success'",
      second);
  ASSERT_FALSE(ledgerBackup.empty()) << b->log();
  ASSERT_TRUE(fs::exists(artifact(ledgerBackup))) << ledgerBackup;
  EXPECT_EQ(submit("/admin/agents", "/admin/agents/delete", {{"agent_id", second}}), "/admin/agents?deleted=1");
  EXPECT_EQ(value("SELECT count(*)::text FROM agents WHERE id = $1", second), "0");
  EXPECT_EQ(value("SELECT count(*)::text FROM databases WHERE name = $1", "ag_ledger"), "0");
  EXPECT_EQ(value("SELECT count(*)::text FROM backups WHERE id = $1::uuid", ledgerBackup), "0");
  EXPECT_FALSE(fs::exists(artifact(ledgerBackup)));
  EXPECT_TRUE(fs::exists(artifact(shopBackup)));
  EXPECT_TRUE(agent_row(second).empty());

  // The first host loses its key file: refused at start until its key is
  // reset on the detail page, then issued a new one.
  const std::string oldKey = waitAgentKey(*a, "");
  ASSERT_FALSE(oldKey.empty());
  auto stopped = a->terminate();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  for (const auto& f : a->agent_key_files()) fs::remove(f);
  AgentProcess* keyless = start(daemon);
  ASSERT_NE(keyless, nullptr);
  auto refused = keyless->wait_exit();
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->code, 1) << keyless->log();
  EXPECT_TRUE(holds(keyless->log(), "initial heartbeat failed: request /api/v1/agent/heartbeat: HTTP 401"))
      << keyless->log();
  EXPECT_EQ(submitFrom(detail, "/admin/agents/reset-key", {{"agent_id", first}}), detail + "?success=key_reset");
  AgentProcess* again = start(daemon);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->wait_log("connected to " + inst_->console().base_url())) << again->log();
  const std::string newKey = waitAgentKey(*again, oldKey);
  ASSERT_FALSE(newKey.empty()) << again->log();
  EXPECT_EQ(newKey.rfind("plm-agent-", 0), 0u);
  const std::string confirmed = platform::crypto::sha256_hex(newKey) + " confirmed";
  EXPECT_EQ(wait_value("SELECT agent_key_hash || CASE WHEN agent_key_confirmed_at IS NULL THEN '' "
                       "ELSE ' confirmed' END FROM agents WHERE id = $1",
                       first, confirmed),
            confirmed);
}

}  // namespace
}  // namespace pellomar::e2e
