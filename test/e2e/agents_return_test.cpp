// Agents that come back, on the whole road: a MariaDB server that listens
// on a socket of its own and nowhere else is found, backed up through the
// dump tool, verified and restored into a new database, with the socket
// named by MYSQL_SOCKET and then by MYSQL_HOST. An agent deleted on the
// agents page while it runs registers again as a new agent and backs up; a
// key reset hands a running agent a new key at its next heartbeat, while a
// paused or decommissioned agent stays refused. An agent whose console moved
// to another port or address keeps its key and backs up. A release that
// exits at start is reverted once and not taken again, the console halts
// the channel it was offered on, and a fixed release goes through once the
// halt is cleared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

class AgentsReturn : public AgentFixture {
 protected:
  void TearDown() override {
    if (HasFailure() && socketServer_) std::cerr << "---- socket server log ----\n" << read_text(socketLog());
    AgentFixture::TearDown();
    stopSocketServer();
  }
  // The release directory the console serves to upgrading agents.
  std::map<std::string, std::string> console_env() override { return {{"PELLOMAR_AGENT_DIST_DIR", distDir()}}; }
  std::string distDir() const { return inst_->dir() + "/dist"; }

  // ---- the server on a socket of its own ----

  // Starts a MariaDB server with no TCP port, its socket in a directory of
  // its own (a socket path has at most 107 bytes).
  Status startSocketServer() {
    char made[] = "/tmp/pme2e-sock-XXXXXX";
    if (::mkdtemp(made) == nullptr) return Error("mkdtemp for the socket server failed");
    socketDir_ = made;
    // The server drops to the mysql account when the test runs as root.
    ::chmod(socketDir_.c_str(), 0777);
    std::vector<std::string> user;
    if (::geteuid() == 0) user = {"--user=mysql"};
    const std::vector<std::string> settings = {"--innodb-log-file-size=8M",          "--innodb-buffer-pool-size=64M",
                                               "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
                                               "--innodb-flush-method=nosync",       "--tmpdir=" + socketDir_,
                                               "--datadir=" + socketDir_ + "/data"};
    std::vector<std::string> install = {"mariadb-install-db", "--no-defaults",
                                        "--auth-root-authentication-method=normal", "--skip-test-db",
                                        "--skip-name-resolve"};
    install.insert(install.end(), user.begin(), user.end());
    install.insert(install.end(), settings.begin(), settings.end());
    PLM_TRY(runTool(install));
    proc::Command server;
    server.argv = {"/usr/sbin/mariadbd",
                   "--no-defaults",
                   "--skip-networking",
                   "--socket=" + socketPath(),
                   "--pid-file=" + socketDir_ + "/pid",
                   "--log-error=" + socketLog()};
    server.argv.insert(server.argv.end(), user.begin(), user.end());
    server.argv.insert(server.argv.end(), settings.begin(), settings.end());
    // SIGTERM is the server's clean shutdown; it may take a while.
    server.kill_grace = base::seconds(120);
    PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(server));
    socketServer_.emplace(std::move(p));
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (!socketSQL("", "SELECT 1").ok()) {
      if (std::chrono::steady_clock::now() >= until) return Error("the socket server did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Status();
  }
  void stopSocketServer() {
    if (socketServer_) socketServer_->stop();
    socketServer_.reset();
    std::error_code ec;
    if (!socketDir_.empty()) fs::remove_all(socketDir_, ec);
  }
  std::string socketPath() const { return socketDir_ + "/mysqld.sock"; }
  std::string socketLog() const { return socketDir_ + "/error.log"; }
  // `sql` as root on the socket server in database `db` ("" for none);
  // what it printed, tab-separated without column names.
  Result<std::string> socketSQL(const std::string& db, const std::string& sql) {
    return CustomerDatabases::mariadb_on({.socket = socketPath()}, db, sql);
  }
  static Result<std::string> runTool(const std::vector<std::string>& argv) {
    proc::Command cmd;
    cmd.argv = argv;
    cmd.stderr_mode = proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto [c, cancel] = Context::background().with_timeout(base::seconds(300));
    auto run = proc::run_streaming(c, cmd, out);
    if (!run.status.ok()) return errorf("%s: %w: %s", argv.front(), run.status.error(), run.err);
    return out.str();
  }

  // ---- what the console holds ----

  // The successful backups of agent `id`.
  int successfulBackups(const std::string& id) {
    const std::string n = value(
        "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
        "WHERE d.agent_id = $1 AND b.status::text = 'success'",
        id);
    return n.empty() ? -1 : std::stoi(n);
  }
  // Polls until agent `id` has at least `n` successful backups.
  bool waitBackups(const std::string& id, int n) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (successfulBackups(id) < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  }

  // ---- the agent's side ----

  static int linesWith(const std::string& log, const std::string& part) {
    std::istringstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }
  // Polls until the running agent `a` logged `n` lines holding `part`.
  static bool waitLines(const AgentProcess& a, const std::string& part, int n) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (linesWith(a.log(), part) < n) {
      if (!a.running() || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // The key in the agent's key file; "" when it holds none.
  static std::string storedKey(const AgentProcess& a) {
    for (const auto& f : a.agent_key_files()) {
      std::string k = read_text(f);
      while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
      if (!k.empty()) return k;
    }
    return "";
  }
  // Polls until the key file holds a key other than `other`.
  static std::string waitOtherKey(const AgentProcess& a, const std::string& other) {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    for (;;) {
      if (std::string k = storedKey(a); !k.empty() && k != other) return k;
      if (!a.running() || std::chrono::steady_clock::now() >= until) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Runs a --once agent to its end; its exit code, -1 when it did not end.
  int runOnce(const AgentOptions& o) {
    AgentProcess* a = start(o);
    if (a == nullptr) return -1;
    auto exit = a->wait_exit();
    EXPECT_TRUE(exit.ok()) << exit.error().message();
    return exit.ok() ? exit->code : -1;
  }

  // ---- releases ----

  // Lays `program` out as release `version` in the console's release
  // directory.
  void distribute(const std::string& program, const std::string& version) {
    auto laid = runTool({std::string(PELLOMAR_TREE) + "/scripts/agent-dist", "--program", program, "--version", version,
                         "--out", distDir()});
    ASSERT_TRUE(laid.ok()) << laid.error().message();
  }
  static std::string digest(const std::string& path) { return platform::crypto::sha256_hex(test::slurp(path)); }

  std::optional<proc::Process> socketServer_;
  std::string socketDir_;
};

// MYSQL_SOCKET names the socket, or MYSQL_HOST does; no TCP address is set.
TEST_F(AgentsReturn, AServerOnItsOwnSocketIsFoundBackedUpVerifiedAndRestored) {
  ASSERT_TRUE(startSocketServer().ok());
  ASSERT_TRUE(socketSQL("", "CREATE DATABASE sockshop").ok());
  auto seeded = socketSQL("sockshop",
                          "CREATE TABLE products (id INT PRIMARY KEY, name VARCHAR(64)); "
                          "INSERT INTO products SELECT seq, CONCAT('product ', seq) FROM seq_1_to_250");
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  const std::string tok = operatorToken("socket");
  const std::string id = agent_id("e2e-socket-1");
  int round = 0;
  for (const char* variable : {"MYSQL_SOCKET", "MYSQL_HOST"}) {
    SCOPED_TRACE(variable);
    ++round;
    AgentOptions o = options("e2e-socket-1");
    o.unset = {"MYSQL_HOST", "MYSQL_PORT"};
    o.env[variable] = socketPath();
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "sockshop";
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.env["PELLOMAR_BACKUP_INTERVAL"] = "1h";
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
    AgentProcess* a = start(o);
    ASSERT_NE(a, nullptr);
    // Found through the socket, dumped by the tool and restored by the
    // verification on the same server.
    EXPECT_TRUE(a->wait_log("discovered 1 databases")) << a->log();
    EXPECT_TRUE(a->wait_log("  - sockshop (mariadb)")) << a->log();
    EXPECT_NE(a->wait_line({"backup via mariadb-dump: ", "sockshop"}), "") << a->log();
    EXPECT_TRUE(a->wait_log("restore-verify PASS for sockshop")) << a->log();
    ASSERT_TRUE(waitBackups(id, round)) << a->log();
    // The report follows the verification's log line.
    EXPECT_EQ(wait_value("SELECT count(*)::text FROM restore_tests WHERE tenant_id::text = $1 "
                         "AND database_name = 'sockshop' AND success AND row_count_ok",
                         tenant_, std::to_string(round)),
              std::to_string(round));

    // Restored into a new database of the same server.
    const std::string target = "sockshop_copy_" + std::to_string(round);
    const std::string dbID = value("SELECT id::text FROM databases WHERE agent_id = $1 AND name = 'sockshop'", id);
    ASSERT_FALSE(dbID.empty());
    const std::string queued =
        call(tok, "POST", "/api/v1/databases/" + dbID + "/restore-to-db", R"({"target_name":")" + target + R"("})");
    ASSERT_EQ(queued.substr(0, 4), "202 ") << queued;
    EXPECT_EQ(wait_value("SELECT concat_ws('|', status, table_count, total_rows) FROM restore_to_db_jobs "
                         "WHERE target_name = $1 AND status <> 'running'",
                         target, "success|1|250"),
              "success|1|250")
        << a->log();
    EXPECT_EQ(socketSQL(target, "SELECT count(*), max(name) FROM products").value_or("?"), "250\tproduct 99\n");
    auto done = a->terminate();
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(done->code, 0) << a->log();
  }
}

TEST_F(AgentsReturn, ADeletedOrResetAgentRegistersAgainWhileItRunsAndBacksUp) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.mariadb_database("back_shop").ok());
  ASSERT_TRUE(CustomerDatabases::mariadb_in("back_shop",
                                            "CREATE TABLE products (id INT PRIMARY KEY); "
                                            "INSERT INTO products SELECT seq FROM seq_1_to_40")
                  .ok());
  AgentOptions o = options("e2e-return-1");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "back_shop";
  o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
  o.env["PELLOMAR_BACKUP_INTERVAL"] = "2s";
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  const std::string id = agent_id("e2e-return-1");
  ASSERT_TRUE(waitBackups(id, 1)) << a->log();

  // A configuration of its own, in effect on its dumps.
  EXPECT_EQ(submit("/admin/agents/" + id, "/admin/agents/config",
                   {{"agent_id", id},
                    {"profile", ""},
                    {"cores", "0"},
                    {"parallel_jobs", "2"},
                    {"compression", "gzip"},
                    {"compression_level", "0"}})
                .substr(0, 13),
            "/admin/agents");
  ASSERT_NE(a->wait_line({"backup via mariadb-dump: ", ".sql.gz"}), "") << a->log();
  const std::string firstKey = storedKey(*a);
  ASSERT_FALSE(firstKey.empty());

  // Deleted on the agents page while it runs: its next heartbeat registers
  // it again, active and without the configuration, and it backs up.
  const std::string again = "registering again";
  ASSERT_EQ(submit("/admin/agents", "/admin/agents/delete", {{"agent_id", id}}), "/admin/agents?deleted=1");
  EXPECT_EQ(wait_value("SELECT lifecycle_status || '|' || config::text || '|' || "
                       "(agent_key_confirmed_at IS NOT NULL)::text FROM agents WHERE id = $1",
                       id, "active|{}|true"),
            "active|{}|true")
      << a->log();
  EXPECT_TRUE(waitLines(*a, again, 1)) << a->log();
  const std::string secondKey = waitOtherKey(*a, firstKey);
  ASSERT_FALSE(secondKey.empty()) << a->log();
  EXPECT_EQ(value("SELECT agent_key_hash FROM agents WHERE id = $1", id), platform::crypto::sha256_hex(secondKey));
  EXPECT_NE(agent_row(id).find("<span class=\"pill pill-success\">online</span>"), std::string::npos) << agent_row(id);
  ASSERT_TRUE(waitBackups(id, 1)) << a->log();
  // The dumps after it are made under the agent's own defaults again.
  const std::string after = a->log().substr(a->log().find(again));
  EXPECT_EQ(linesWith(after, "console-config: applied ("), 1) << after;
  EXPECT_EQ(after.find(".sql.gz"), std::string::npos) << after;
  EXPECT_EQ(linesWith(a->log(), again), 1) << a->log();

  // A key reset: the next heartbeat receives a new key, and the backups go
  // on.
  const std::string detail = "/admin/agents/" + id;
  EXPECT_EQ(submit(detail, "/admin/agents/reset-key", {{"agent_id", id}}).substr(0, 13), "/admin/agents");
  const std::string thirdKey = waitOtherKey(*a, secondKey);
  ASSERT_FALSE(thirdKey.empty()) << a->log();
  const std::string confirmed = platform::crypto::sha256_hex(thirdKey) + " confirmed";
  EXPECT_EQ(wait_value("SELECT agent_key_hash || CASE WHEN agent_key_confirmed_at IS NULL THEN '' "
                       "ELSE ' confirmed' END FROM agents WHERE id = $1",
                       id, confirmed),
            confirmed);
  EXPECT_TRUE(waitLines(*a, again, 2)) << a->log();
  const int beforeReset = successfulBackups(id);
  EXPECT_TRUE(waitBackups(id, beforeReset + 1)) << a->log();

  // Paused, and then decommissioned, a reset key gives it nothing: its
  // heartbeats without the key are refused as before.
  const std::string refused = "warning: heartbeat failed: request /api/v1/agent/heartbeat: HTTP 403";
  for (const char* form : {"pause", "decommission"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(submit("/admin/agents", std::string("/admin/agents/") + form, {{"agent_id", id}}).substr(0, 22),
              "/admin/agents?success=");
    EXPECT_EQ(submit(detail, "/admin/agents/reset-key", {{"agent_id", id}}).substr(0, 13), "/admin/agents");
    const int seen = linesWith(a->log(), refused);
    // Two refusals after the reset: the second heartbeat began after it.
    EXPECT_TRUE(waitLines(*a, refused, seen + 2)) << a->log();
    // A key issued to such a heartbeat is never told, nor confirmed.
    EXPECT_EQ(value("SELECT lifecycle_status || '|' || (agent_key_confirmed_at IS NULL)::text FROM agents "
                    "WHERE id = $1",
                    id),
              std::string(form == std::string("pause") ? "paused" : "decommissioned") + "|true");
    EXPECT_EQ(storedKey(*a), "");
    EXPECT_TRUE(a->running());
  }
  // Active again, it is given a key at its next heartbeat and backs up.
  ASSERT_EQ(submit("/admin/agents", "/admin/agents/resume", {{"agent_id", id}}), "/admin/agents?success=active");
  const std::string fourthKey = waitOtherKey(*a, "");
  ASSERT_FALSE(fourthKey.empty()) << a->log();
  EXPECT_NE(fourthKey, thirdKey);
  const int beforeResume = successfulBackups(id);
  EXPECT_TRUE(waitBackups(id, beforeResume + 1)) << a->log();
}

TEST_F(AgentsReturn, AnAgentKeepsItsKeyWhenTheConsoleMovesToAnotherAddress) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("back_moved").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("back_moved", "CREATE TABLE t (id int); INSERT INTO t VALUES (1)").ok());
  const std::string id = agent_id("e2e-moved-1");
  ASSERT_EQ(runOnce(once("e2e-moved-1", "back_moved")), 0) << agents_.back()->log();
  const std::string key = storedKey(*agents_.back());
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(successfulBackups(id), 1);

  // Restarted on another port, then reached by another name of the host.
  ASSERT_TRUE(inst_->stop_console().ok());
  const int port = free_port();
  ASSERT_TRUE(inst_->start_console(port, console_env()).ok());
  int round = 1;
  for (const std::string& url : {inst_->console().base_url(), "http://localhost:" + std::to_string(port)}) {
    SCOPED_TRACE(url);
    ++round;
    AgentOptions o = once("e2e-moved-1", "back_moved");
    o.server = url;
    EXPECT_EQ(runOnce(o), 0) << agents_.back()->log();
    EXPECT_EQ(successfulBackups(id), round) << agents_.back()->log();
    EXPECT_EQ(storedKey(*agents_.back()), key);
    EXPECT_EQ(agents_.back()->agent_key_files().size(), 1u);
  }
}

TEST_F(AgentsReturn, AReleaseThatExitsAtStartIsRevertedOnceAndHaltsItsChannel) {
  // The upgrade key, as the installer fetches it with an enrollment token.
  ASSERT_TRUE(admin_->get("/admin/keys").ok());
  ASSERT_TRUE(admin_->post("/admin/keys/create", {}).ok());
  const std::string keys = page("/admin/keys");
  const size_t at = keys.find("plm-enroll-");
  ASSERT_NE(at, std::string::npos) << keys;
  platform::http::ClientRequest req;
  req.url = "/agent/upgrade-key";
  req.headers.set("X-Enroll-Token", keys.substr(at, 59));
  auto upgradeKey = inst_->console().send(std::move(req));
  ASSERT_TRUE(upgradeKey.ok() && upgradeKey->status == 200) << (upgradeKey.ok() ? upgradeKey->body : "");
  std::string signing = upgradeKey->body;
  while (!signing.empty() && std::isspace(static_cast<unsigned char>(signing.back()))) signing.pop_back();

  // The agent program as installed, which an upgrade replaces.
  const std::string installed = inst_->dir() + "/host/bin/pellomar-agent";
  fs::create_directories(fs::path(installed).parent_path());
  fs::copy_file(agent_binary(), installed);
  fs::permissions(installed, fs::perms::owner_all);
  const std::string original = digest(installed);
  AgentOptions o = options("e2e-release-1");
  o.binary = installed;
  o.env["PELLOMAR_UPGRADE_KEY"] = signing;
  const std::string id = agent_id("e2e-release-1");
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(wait_value("SELECT version FROM agents WHERE id = $1", id, "1.3.2"), "1.3.2");
  const std::string row = agent_row(id);
  ASSERT_EQ(test::hidden_field(row, "channel"), "canary") << row;
  ASSERT_EQ(submit("/admin/agents", "/admin/agents/set-channel", {{"agent_id", id}, {"channel", "canary"}}),
            "/admin/agents?success=channel");
  const auto promote = [&](const std::string& version) {
    return submit("/admin/agents", "/admin/fleet/promote", {{"channel", "canary"}, {"target_version", version}});
  };

  // A release candidate that exits before its first heartbeat: installed,
  // then reverted at its third start.
  distribute(PELLOMAR_CRASHING_AGENT_BINARY, "1.3.3-rc1");
  ASSERT_EQ(promote("1.3.3-rc1"), "/admin/agents?success=promoted");
  auto exit = a->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  ASSERT_EQ(exit->code, 0) << a->log();
  ASSERT_EQ(digest(installed), digest(PELLOMAR_CRASHING_AGENT_BINARY));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    AgentProcess* crashing = start(o);
    ASSERT_NE(crashing, nullptr);
    exit = crashing->wait_exit();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_EQ(exit->code, attempt < 3 ? 1 : 0) << crashing->log();
  }
  ASSERT_EQ(digest(installed), original);

  // Back on 1.3.2, its first heartbeat tells of the rollback: the console
  // records it and halts the channel.
  a = start(o);
  ASSERT_NE(a, nullptr);
  const std::string reason = "agent " + id + " nach Fehlstart von 1.3.3-rc1 zurückgesetzt auf 1.3.2";
  EXPECT_EQ(wait_value("SELECT halted_reason FROM fleet_rollback_halts WHERE tenant_id = $1::uuid "
                       "AND channel = 'canary' AND cleared_at IS NULL",
                       tenant_, reason),
            reason)
      << a->log();
  EXPECT_EQ(value("SELECT string_agg(previous_version || '→' || new_version || '|' || resolved_by, ',') "
                  "FROM fleet_rollback_events WHERE agent_id = $1",
                  id),
            "1.3.3-rc1→1.3.2|watchdog:halted");
  const std::string banner = page_part("/admin/agents", "id=\"rollout-halt\"", "</div>");
  EXPECT_NE(banner.find("Canary-Rollout gestoppt: " + reason), std::string::npos) << banner;

  // The halt cleared while the channel still offers the candidate: the
  // agent does not take it again, and reports nothing more.
  ASSERT_EQ(submit("/admin/agents", "/admin/fleet/clear-halt", {{"channel", test::hidden_field(banner, "channel")}}),
            "/admin/agents?success=halt-cleared");
  const std::string ignored =
      "fleet-upgrade: 1.3.3-rc1 was rolled back on this host, ignoring it until another version is offered";
  EXPECT_TRUE(waitLines(*a, ignored, 3)) << a->log();
  EXPECT_EQ(digest(installed), original);
  EXPECT_FALSE(fs::exists(installed + ".upgrade-marker"));
  EXPECT_EQ(value("SELECT count(*)::text FROM fleet_rollback_halts WHERE tenant_id = $1::uuid AND cleared_at IS NULL",
                  tenant_),
            "0");
  EXPECT_EQ(value("SELECT count(*)::text FROM fleet_rollback_events WHERE agent_id = $1", id), "1");

  // The fixed release goes through and is confirmed at its first start.
  distribute(PELLOMAR_NEXT_AGENT_BINARY, "1.3.3");
  ASSERT_EQ(promote("1.3.3"), "/admin/agents?success=promoted");
  exit = a->wait_exit();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_EQ(exit->code, 0) << a->log();
  EXPECT_EQ(digest(installed), digest(PELLOMAR_NEXT_AGENT_BINARY));
  a = start(o);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(wait_value("SELECT version FROM agents WHERE id = $1", id, "1.3.3"), "1.3.3");
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while (fs::exists(installed + ".upgrade-marker") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(fs::exists(installed + ".upgrade-marker")) << a->log();
  EXPECT_FALSE(fs::exists(installed + ".rolled-back")) << a->log();
  EXPECT_TRUE(a->running()) << a->log();
}

}  // namespace
}  // namespace pellomar::e2e
