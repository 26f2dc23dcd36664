// The agent link as a whole: a console installation prepared by the setup
// tool, its administrator signed in with password and TOTP, the
// installation key fetched from the console, and real agent daemons talking
// to the real console next to the customer database servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "test/e2e/agent_process.hpp"
#include "test/e2e/installation.hpp"

namespace pellomar::e2e {
namespace {

namespace http = platform::http;

class AgentLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inst = Installation::prepare();
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    inst_ = std::move(*inst);
    ASSERT_TRUE(inst_->start_console().ok());
    auto admin = inst_->sign_in();
    ASSERT_TRUE(admin.ok()) << admin.error().message() << "\nconsole log:\n" << inst_->console_log();
    auto key = inst_->installation_key(*admin);
    ASSERT_TRUE(key.ok()) << key.error().message() << "\nconsole log:\n" << inst_->console_log();
    key_ = *key;
    auto tenant = inst_->tenant_id();
    ASSERT_TRUE(tenant.ok()) << tenant.error().message();
    tenant_ = *tenant;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& a : agents_) std::cerr << "---- agent log ----\n" << a->log();
      if (inst_) std::cerr << "---- console log ----\n" << inst_->console_log();
    }
    agents_.clear();
    inst_.reset();
  }

  AgentOptions options(const std::string& machine_id, std::string server = "") {
    AgentOptions o;
    o.server = server.empty() ? inst_->console().base_url() : server;
    o.api_key = key_;
    o.machine_id = machine_id;
    o.state_dir = inst_->dir() + "/host";
    return o;
  }
  AgentProcess* start(const AgentOptions& o) {
    auto a = AgentProcess::start(o);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (!a.ok()) return nullptr;
    agents_.push_back(std::move(*a));
    return agents_.back().get();
  }
  // How the console names an agent: its tenant, a hyphen and its machine id.
  std::string agent_id(const std::string& machine_id) const { return tenant_ + "-" + machine_id; }

  // Polls the console's database until `sql` (one text value, the agent id
  // as $1) yields `want`; the last value seen.
  std::string wait_value(const std::string& sql, const std::string& id, const std::string& want) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < until) {
      auto [ctx, cancel] = Context::background().with_timeout(base::seconds(10));
      auto v = inst_->db().query_value<std::string>(ctx, sql, id);
      if (v.ok()) {
        seen = *v;
        if (seen == want) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }

  Result<http::ClientResponse> heartbeat(const std::map<std::string, std::string>& headers, const std::string& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "/api/v1/agent/heartbeat";
    req.body = body;
    req.headers.set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.set(k, v);
    return inst_->console().send(std::move(req));
  }

  std::unique_ptr<Installation> inst_;
  std::string key_, tenant_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;
};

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
  while (!agent_key.empty() && (agent_key.back() == '\n' || agent_key.back() == ' ')) agent_key.pop_back();
  EXPECT_EQ(agent_key.rfind("plm-agent-", 0), 0u) << agent_key;
  EXPECT_EQ(wait_value("SELECT agent_key_hash FROM agents WHERE id = $1", id, platform::crypto::sha256_hex(agent_key)),
            platform::crypto::sha256_hex(agent_key));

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

  // SIGTERM ends the daemon cleanly.
  auto done = a->terminate();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->code, 0) << done->text();
  EXPECT_NE(a->log().find("shutting down"), std::string::npos);
}

}  // namespace
}  // namespace pellomar::e2e
