// The agent link as a whole: a console installation prepared by the setup
// tool, its administrator signed in with password and TOTP, the
// installation key fetched from the console, and real agent daemons talking
// to the real console next to the customer database servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/id/uuid.hpp"
#include "internal/platform/pg/quote.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/e2e/agent_process.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

namespace http = platform::http;

class AgentLink : public AgentFixture {};

TEST_F(AgentLink, DaemonKeepsItsHeartbeatAndFollowsTheConsole) {
  AgentProcess* a = start(options("e2e-host-1"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->wait_log("connected to " + inst_->console().base_url()));
  const std::string id = agent_id("e2e-host-1");
  EXPECT_EQ(wait_value("SELECT run_mode || ' ' || version FROM agents WHERE id = $1", id, "daemon 1.3.2"),
            "daemon 1.3.2");

  // The key the console issued at first contact, kept where only the
  // agent's user reads it, is the one the console knows.
  std::vector<std::string> keys;
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while ((keys = a->agent_key_files()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(keys.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(keys[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string agent_key = read_text(keys[0]);
  while (!agent_key.empty() && std::isspace(static_cast<unsigned char>(agent_key.back()))) agent_key.pop_back();
  EXPECT_EQ(agent_key.rfind("plm-agent-", 0), 0u) << agent_key;
  const std::string key_hash = platform::crypto::sha256_hex(agent_key);
  EXPECT_EQ(wait_value("SELECT agent_key_hash FROM agents WHERE id = $1", id, key_hash), key_hash);

  // A configuration the operator stores reaches the agent with its next
  // heartbeat.
  auto tenant = platform::id::UUID::parse(tenant_);
  ASSERT_TRUE(tenant.ok());
  authifadapter::AgentConfig config;
  config.ParallelJobs = 3;
  config.Compression = "gzip";
  auto stored = authifadapter::AgentStore(inst_->db()).SetAgentConfig(ctx(), id, *tenant, config);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_NE(a->wait_line({"console-config: applied (", "parallel_jobs=3", "compression=gzip"}), "");

  // Paused, the agent is refused but keeps trying, and the console still
  // sees it.
  const std::string seen_before = value("SELECT last_seen_at::text FROM agents WHERE id = $1", id);
  auto paused = inst_->db().exec_params(ctx(), "UPDATE agents SET lifecycle_status = 'paused' WHERE id = $1", id);
  ASSERT_TRUE(paused.ok()) << paused.error().message();
  EXPECT_NE(a->wait_line({"warning: heartbeat failed", "403"}), "");
  EXPECT_TRUE(a->running());
  const auto seen_until = std::chrono::steady_clock::now() + kGenerousWait;
  while (value("SELECT last_seen_at::text FROM agents WHERE id = $1", id) == seen_before &&
         std::chrono::steady_clock::now() < seen_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(value("SELECT last_seen_at::text FROM agents WHERE id = $1", id), seen_before);
  ASSERT_TRUE(inst_->db().exec_params(ctx(), "UPDATE agents SET lifecycle_status = 'active' WHERE id = $1", id).ok());

  // Someone who knows the installation key and the machine id, but not the
  // agent's own key, cannot speak for it.
  auto impostor =
      heartbeat({{"X-API-Key", key_}, {"X-Agent-Hostname", "e2e-host-1"}, {"X-Agent-Machine-ID", "e2e-host-1"}},
                R"({"hostname":"e2e-host-1","machine_id":"e2e-host-1","version":"1.3.2"})");
  ASSERT_TRUE(impostor.ok()) << impostor.error().message();
  EXPECT_EQ(impostor->status, 401);
  EXPECT_NE(impostor->body.find(R"({"error":"agent key required"})"), std::string::npos) << impostor->body;

  // A second daemon of the same instance on the same host ends at once.
  AgentProcess* twin = start(options("e2e-host-1"));
  ASSERT_NE(twin, nullptr);
  auto twin_exit = twin->wait_exit();
  ASSERT_TRUE(twin_exit.ok()) << twin_exit.error().message();
  EXPECT_EQ(twin_exit->code, 1);
  EXPECT_NE(twin->log().find("another pellomar-agent daemon is running: "), std::string::npos) << twin->log();
  EXPECT_TRUE(a->running());

  // SIGTERM ends the daemon cleanly.
  auto done = a->terminate();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->code, 0) << done->text();
  EXPECT_NE(a->log().find("shutting down"), std::string::npos);
}

// The agent starts first (a host booting faster than the console's): its
// first heartbeat keeps retrying and gets through once the console is up.
TEST_F(AgentLink, AgentStartedBeforeTheConsoleConnectsOnceItIsUp) {
  const std::string url = inst_->console().base_url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  AgentOptions o = options("e2e-early");
  auto stopped = inst_->stop_console();
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(a->running()) << a->log();
  auto started = inst_->start_console(port);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(a->wait_log("connected to " + url));
  EXPECT_EQ(wait_value("SELECT run_mode FROM agents WHERE id = $1", agent_id("e2e-early"), "daemon"), "daemon");
}

// The agent finds the databases on the customer servers and registers them
// with the console; a second agent on another machine finds the same
// databases taken.
TEST_F(AgentLink, DaemonDiscoversAndRegistersItsDatabases) {
  // app, sales and shop as an operator's host would hold them, and a name
  // that is only a name however it looks.
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  const std::string odd = "db 'q' \"w\" x=y host=evil " + *suffix;
  CustomerDatabases dbs;
  for (const std::string& n : {std::string("app"), std::string("sales"), odd}) {
    auto st = dbs.postgres(n);
    ASSERT_TRUE(st.ok()) << n << ": " << st.error().message();
  }
  auto shop = dbs.mariadb_database("shop");
  ASSERT_TRUE(shop.ok()) << shop.error().message();

  // Other tests' databases share the servers: the include list keeps ours.
  AgentOptions o = options("e2e-discovery-1");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "app,sales,shop," + odd;
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->wait_log("discovered 4 databases"));
  const std::string id = agent_id("e2e-discovery-1");
  const std::string rows =
      "SELECT string_agg(name || '|' || engine || '|' || host || '|' || port::text, ',' ORDER BY name) "
      "FROM databases WHERE agent_id = $1";
  const std::string want = "app|postgresql|127.0.0.1|5432," + odd + "|postgresql|127.0.0.1|5432," +
                           "sales|postgresql|127.0.0.1|5432,shop|mariadb|127.0.0.1|3306";
  EXPECT_EQ(wait_value(rows, id, want), want);
  // The heartbeats tell how many databases discovery kept: ours, without
  // the servers' own.
  EXPECT_EQ(wait_value("SELECT discovered_count::text || '/' || coalesce(nullif(discovery_error, ''), 'none') "
                       "FROM agents WHERE id = $1",
                       id, "4/none"),
            "4/none");

  AgentOptions other = options("e2e-discovery-2");
  other.env["PELLOMAR_DISCOVERY_INCLUDE"] = o.env["PELLOMAR_DISCOVERY_INCLUDE"];
  AgentProcess* b = start(other);
  ASSERT_NE(b, nullptr);
  for (const std::string& n : {std::string("app"), std::string("sales"), std::string("shop"), odd}) {
    EXPECT_TRUE(b->wait_log("skipping " + n + ": assigned to a different agent")) << n;
  }
  EXPECT_TRUE(b->wait_log("discovered 4 databases"));
  // It keeps running and heartbeating; the databases stay the first agent's.
  const std::string second = agent_id("e2e-discovery-2");
  const std::string seen = value("SELECT last_seen_at::text FROM agents WHERE id = $1", second);
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while (value("SELECT last_seen_at::text FROM agents WHERE id = $1", second) == seen &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(value("SELECT last_seen_at::text FROM agents WHERE id = $1", second), seen);
  EXPECT_TRUE(b->running());
  EXPECT_EQ(value(rows, id), want);
  EXPECT_EQ(value("SELECT count(*)::text FROM databases WHERE agent_id = $1", second), "0");
}

}  // namespace
}  // namespace pellomar::e2e
