// A new host joins: an enrollment token made on the keys page, the
// installer served by the console installing the agent program of this
// tree from a distribution directory laid out by scripts/agent-dist (the
// account and service commands replaced by shims that record them), and
// the installed agent, started with the agent.env the installer wrote,
// joining the console. Then the canary upgrade to 1.3.3, steered from the
// agents page by the signed-in owner (the agent moved to the canary
// channel, the version promoted): an offer whose manifest pins another
// release, or none, leaves the installed program as it is; with the
// release 1.3.3 in place the agent swaps itself and exits, and started
// again it reports 1.3.3 and confirms the upgrade; a release that dies at
// every start is reverted on its third start. A halted rollout is shown
// on the agents page and cleared from its banner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/e2e/agent_process.hpp"
#include "test/e2e/installation.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

// Runs argv with `env`; exit code and what it printed.
std::pair<int, std::string> run(const std::vector<std::string>& argv, std::vector<std::string> env) {
  proc::Command cmd{
      .argv = argv, .env = std::move(env), .stdout_mode = proc::Stdio::Pipe, .stderr_mode = proc::Stdio::Stdout};
  auto p = proc::Process::start(cmd);
  if (!p.ok()) return {-1, p.error().message()};
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p->stdout_pipe()->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  auto e = p->wait(Context::background());
  return {e.ok() ? e->code : -1, out};
}

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inst = Installation::prepare();
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    inst_ = std::move(*inst);
    root_ = inst_->dir() + "/host";
    for (const char* d : {"dist", "shims", "prefix", "etc", "data", "units"}) fs::create_directories(root_ + "/" + d);
    dist("1.3.2");
    ASSERT_TRUE(inst_->start_console(0, {{"PELLOMAR_AGENT_DIST_DIR", root_ + "/dist"}}).ok());
  }
  void TearDown() override {
    if (HasFailure()) {
      if (agent_) std::cerr << "---- agent log ----\n" << agent_->log();
      std::cerr << "---- console log ----\n" << inst_->console_log();
    }
    agent_.reset();
    inst_.reset();
  }
  void dist(const std::string& version) { dist_program(agent_binary(), version); }
  void dist_program(const std::string& program, const std::string& version) {
    const auto [code, out] = run({std::string(PELLOMAR_TREE) + "/scripts/agent-dist", "--program", program, "--version",
                                  version, "--out", root_ + "/dist"},
                                 proc::environ_copy());
    ASSERT_EQ(code, 0) << out;
  }
  std::string value(const std::string& sql, const std::string& arg) {
    auto v = inst_->db().query_value<std::string>(Context::background(), sql, arg);
    return v.ok() ? *v : "";
  }

  // The part of the agents list from `from` to the next `to`; "" when the
  // page holds no `from`.
  std::string agentsPage(test::WebSession& admin, const std::string& from, const std::string& to) {
    auto r = admin.get("/admin/agents");
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
    if (!r.ok()) return "";
    const size_t at = r->body.find(from);
    if (at == std::string::npos) return "";
    return r->body.substr(at, r->body.find(to, at) - at);
  }
  // The canary target saved with the page's form; the form's redirect.
  static std::string promote(test::WebSession& admin, const std::string& version) {
    return test::submit_form(admin, "/admin/agents", "/admin/fleet/promote",
                             {{"channel", "canary"}, {"target_version", version}});
  }

  std::unique_ptr<Installation> inst_;
  std::unique_ptr<AgentProcess> agent_;
  std::string root_;
};

TEST_F(Enrollment, ATokenAndTheInstallerBringANewHostIn) {
  auto admin = inst_->sign_in();
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  auto key = inst_->installation_key(*admin);
  ASSERT_TRUE(key.ok()) << key.error().message();
  ASSERT_TRUE(admin->get("/admin/keys").ok());
  auto made = admin->post("/admin/keys/create", {});
  ASSERT_TRUE(made.ok());
  auto page = admin->get("/admin/keys");
  ASSERT_TRUE(page.ok());
  const std::string body = page->body;
  const auto at = body.find("plm-enroll-");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string token = body.substr(at, 59);

  // The installer as the console serves it, run by dash.
  auto script = inst_->console().request("GET", "/install-agent.sh");
  ASSERT_TRUE(script.ok());
  std::ofstream(root_ + "/install-agent.sh") << script->body;
  std::ofstream(root_ + "/api.key") << *key << "\n";
  for (const char* cmd : {"getent", "groupadd", "useradd", "usermod", "chown", "systemctl"}) {
    const std::string shim = root_ + "/shims/" + cmd;
    std::ofstream(shim) << "#!/bin/sh\necho \"" << cmd << " $*\" >> \"" << root_ << "/calls\"\n"
                        << (std::string(cmd) == "getent" ? "exit 2\n" : "exit 0\n");
    fs::permissions(shim, fs::perms::owner_all);
  }
  std::vector<std::string> env = proc::env_with(proc::environ_copy(), "PATH", root_ + "/shims:/usr/bin:/bin");
  env = proc::env_with(env, "PELLOMAR_SYSTEMD_UNIT_DIR", root_ + "/units");
  const auto [code, out] = run({"dash", root_ + "/install-agent.sh", "--url", inst_->console().base_url(), "--token",
                                token, "--api-key-file", root_ + "/api.key", "--prefix", root_ + "/prefix",
                                "--config-dir", root_ + "/etc", "--data-dir", root_ + "/data"},
                               env);
  ASSERT_EQ(code, 0) << out;
  const std::string installed = root_ + "/data/bin/pellomar-agent";
  const std::string digest = platform::crypto::sha256_hex(test::slurp(agent_binary()));
  EXPECT_NE(out.find("Hash-Pruefung bestanden (" + digest + ")"), std::string::npos) << out;
  ASSERT_EQ(platform::crypto::sha256_hex(test::slurp(installed)), digest);

  // The installed program, started with what agent.env holds.
  AgentOptions o;
  o.server = inst_->console().base_url();
  o.machine_id = "enrolled-1";
  o.state_dir = root_ + "/agent-state";
  o.binary = installed;
  std::ifstream envFile(root_ + "/etc/agent.env");
  for (std::string line; std::getline(envFile, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    o.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_FALSE(o.env["PELLOMAR_UPGRADE_KEY"].empty());
  o.env["PELLOMAR_COMPLETION_QUEUE_DIR"] = root_ + "/data/state";
  o.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = "";
  auto started = AgentProcess::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  agent_ = std::move(*started);
  auto tenant = inst_->tenant_id();
  ASSERT_TRUE(tenant.ok());
  const std::string id = *tenant + "-enrolled-1";
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + kGenerousWait; std::chrono::steady_clock::now() < until;) {
    seen = value("SELECT lifecycle_status FROM agents WHERE id = $1", id);
    if (seen == "active") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(seen, "active");

  // An offer of 1.3.3 while the signed manifest pins 1.3.4: nothing moves.
  dist("1.3.4");
  {
    const std::string row = agentsPage(*admin, "<tr data-agent-id=\"" + id + "\">", "</tr>");
    ASSERT_EQ(test::hidden_field(row, "channel"), "canary") << row;
    ASSERT_EQ(test::submit_form(*admin, "/admin/agents", "/admin/agents/set-channel",
                                {{"agent_id", id}, {"channel", test::hidden_field(row, "channel")}}),
              "/admin/agents?success=channel");
  }
  ASSERT_EQ(promote(*admin, "1.3.3"), "/admin/agents?success=promoted");
  // The console's pin refuses the download outright...
  EXPECT_TRUE(agent_->wait_log("HTTP 404 from /api/v1/agent/upgrade/1.3.3/binary")) << agent_->log();
  // ...and a manifest without a pin, which the console serves for any
  // version, is refused by the agent itself.
  {
    const std::string sums = test::slurp(root_ + "/dist/SHA256SUMS");
    std::ofstream(root_ + "/dist/SHA256SUMS.tmp") << sums.substr(sums.find('\n') + 1);
    fs::rename(root_ + "/dist/SHA256SUMS.tmp", root_ + "/dist/SHA256SUMS");
  }
  EXPECT_TRUE(agent_->wait_log("fleet-upgrade: manifest tag \"\" does not match offered version \"1.3.3\""))
      << agent_->log();
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(platform::crypto::sha256_hex(test::slurp(installed)), digest);
  EXPECT_FALSE(fs::exists(installed + ".prev"));
  EXPECT_FALSE(fs::exists(installed + ".upgrade-marker"));

  // The release 1.3.3 in the distribution directory: downloaded, verified,
  // swapped in, and the agent ends with status 0.
  dist_program(PELLOMAR_NEXT_AGENT_BINARY, "1.3.3");
  auto exit = agent_->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_EQ(exit->code, 0) << agent_->log();
  EXPECT_NE(agent_->log().find("fleet-upgrade: swap complete"), std::string::npos) << agent_->log();
  EXPECT_EQ(platform::crypto::sha256_hex(test::slurp(installed)),
            platform::crypto::sha256_hex(test::slurp(PELLOMAR_NEXT_AGENT_BINARY)));
  EXPECT_TRUE(fs::exists(installed + ".upgrade-marker"));
  // Started again, as the service manager would: it reports 1.3.3, its
  // first heartbeat confirms the upgrade, and the kept program stays.
  auto again = AgentProcess::start(o);
  ASSERT_TRUE(again.ok()) << again.error().message();
  agent_ = std::move(*again);
  for (auto until = std::chrono::steady_clock::now() + kGenerousWait; std::chrono::steady_clock::now() < until;) {
    seen = value("SELECT version FROM agents WHERE id = $1", id);
    if (seen == "1.3.3" && !fs::exists(installed + ".upgrade-marker")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(seen, "1.3.3");
  EXPECT_FALSE(fs::exists(installed + ".upgrade-marker"));
  EXPECT_EQ(platform::crypto::sha256_hex(test::slurp(installed + ".prev")), digest);
  EXPECT_TRUE(agent_->running());

  // A release 1.3.4 that dies at every start is moved back out on its
  // third start, and 1.3.3 is in place again.
  const std::string next = platform::crypto::sha256_hex(test::slurp(PELLOMAR_NEXT_AGENT_BINARY));
  dist_program(PELLOMAR_CRASHING_AGENT_BINARY, "1.3.4");
  ASSERT_EQ(promote(*admin, "1.3.4"), "/admin/agents?success=promoted");
  exit = agent_->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  ASSERT_EQ(exit->code, 0) << agent_->log();
  ASSERT_EQ(platform::crypto::sha256_hex(test::slurp(installed)),
            platform::crypto::sha256_hex(test::slurp(PELLOMAR_CRASHING_AGENT_BINARY)));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto crashing = AgentProcess::start(o);
    ASSERT_TRUE(crashing.ok()) << crashing.error().message();
    agent_ = std::move(*crashing);
    exit = agent_->wait_exit();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_EQ(exit->code, start < 3 ? 1 : 0) << agent_->log();
  }
  EXPECT_EQ(platform::crypto::sha256_hex(test::slurp(installed)), next);
  EXPECT_FALSE(fs::exists(installed + ".upgrade-marker"));

  // The revert is the agent's own and tells the console nothing, so no
  // halt is shown. The console halts a channel only after an upgraded agent
  // has been silent for minutes past its grace; the row its watchdog then
  // writes stands in for that wait.
  EXPECT_EQ(agentsPage(*admin, "id=\"rollout-halt\"", "</div>"), "");
  const std::string reason = "agent " + id + " offline nach Versionssprung 1.3.3 → 1.3.4";
  auto n =
      inst_->db().exec_params(Context::background(),
                              "INSERT INTO fleet_rollback_halts (tenant_id, channel, halted_by_agent, halted_reason) "
                              "VALUES ($1, 'canary', $2, $3)",
                              *tenant, id, reason);
  ASSERT_TRUE(n.ok()) << n.error().message();
  const std::string banner = agentsPage(*admin, "id=\"rollout-halt\"", "</div>");
  EXPECT_NE(banner.find("Canary-Rollout gestoppt: " + reason), std::string::npos) << banner;
  ASSERT_NE(banner.find("action=\"/admin/fleet/clear-halt\""), std::string::npos) << banner;
  EXPECT_EQ(test::submit_form(*admin, "/admin/agents", "/admin/fleet/clear-halt",
                              {{"channel", test::hidden_field(banner, "channel")}}),
            "/admin/agents?success=halt-cleared");
  EXPECT_EQ(agentsPage(*admin, "id=\"rollout-halt\"", "</div>"), "");
  EXPECT_EQ(value("SELECT cleared_by FROM fleet_rollback_halts "
                  "WHERE tenant_id = $1 AND channel = 'canary' AND cleared_at IS NOT NULL",
                  *tenant),
            Installation::kAdminEmail);
}

}  // namespace
}  // namespace pellomar::e2e
