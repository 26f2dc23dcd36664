// The agent's diagnostics on a real host: the doctor against the real
// console and customer servers, and the start-up reaping of a replication
// client that a dead agent left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::proc;

class AgentDiagnostics : public AgentFixture {};

// The environment of a host that runs the agent: the customer servers, the
// console, the keys, and the machine's search path.
std::vector<std::string> hostEnvironment(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> env;
  const char* path = ::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

// The target of /proc/<pid>/exe; empty when the process is gone or a zombie.
std::string liveExe(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// A copy of sleep named like a replication client, started detached so
// that its parent is gone (an orphan, as a dead agent's client is); its PID.
Result<pid_t> startStandIn(const std::string& program, bool marked) {
  proc::Command cmd;
  cmd.argv = {"sh", "-c", "\"$0\" 3600 </dev/null >/dev/null 2>&1 & echo $!", program};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (marked) env.push_back("PELLOMAR_AGENT_CHILD=1");
  cmd.env = env;
  platform::io::StringWriter out;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto run = proc::run_streaming(ctx, cmd, out);
  PLM_TRY(run.status);
  try {
    return static_cast<pid_t>(std::stol(out.str()));
  } catch (...) {
    return errorf("stand-in pid %q", out.str());
  }
}

// Ends a stand-in of this test, and only that: the PID must still run the
// test's own copy.
void endStandIn(pid_t pid, const std::string& program) {
  if (pid > 1 && liveExe(pid) == program) ::kill(pid, SIGKILL);
}

TEST_F(AgentDiagnostics, DoctorReportsTheHostAndStartUpReapsOrphans) {
  auto servers = customer_server_env();
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  auto backupKey = platform::crypto::random_hex(32);
  ASSERT_TRUE(backupKey.ok());
  test::TempDir home("plm-doctor-home");

  // The doctor, as an operator runs it before the first backup.
  std::map<std::string, std::string> vars = *servers;
  vars["PELLOMAR_SERVER"] = inst_->console().base_url();
  vars["PELLOMAR_API_KEY"] = key_;
  vars["PELLOMAR_ENCRYPTION_KEY"] = *backupKey;
  vars["TMPDIR"] = home.path();
  vars["HOME"] = home.path();
  proc::Command doctor;
  doctor.argv = {agent_binary(), "doctor", "--json"};
  doctor.env = hostEnvironment(vars);
  doctor.stderr_mode = proc::Stdio::Pipe;
  platform::io::StringWriter out;
  auto [dctx, dcancel] = Context::background().with_timeout(base::seconds(120));
  auto run = proc::run_streaming(dctx, doctor, out);
  EXPECT_EQ(run.exit.code, 1) << run.err;
  auto report = platform::json::parse(out.str(), 1 << 20);
  ASSERT_TRUE(report.ok()) << out.str();
  EXPECT_EQ((*report)["overall"], "FAIL");
  std::map<std::string, std::pair<std::string, std::string>> checks;
  for (const auto& c : (*report)["checks"]) {
    checks[c["name"].get<std::string>()] = {c["status"].get<std::string>(), c["message"].get<std::string>()};
  }
  using Check = std::pair<std::string, std::string>;
  EXPECT_EQ(checks["config"], (Check{"PASS", "required fields are set"}));
  EXPECT_EQ(checks["db_permissions"], (Check{"PASS", "SELECT and CREATE TEMP TABLE succeeded"}));
  EXPECT_EQ(checks["engine_tooling"].first, "PASS") << checks["engine_tooling"].second;
  EXPECT_EQ(checks["backend_tls"], (Check{"FAIL", "server URL must use https, got \"http\""}));
  EXPECT_EQ(checks["backend_network"], (Check{"PASS", "console health endpoint reachable"}));
  EXPECT_EQ(checks["clock"].first, "PASS") << checks["clock"].second;
  EXPECT_EQ(checks["mysql_log_bin"], (Check{"PASS", "log_bin=ON (binary logging enabled)"}));
  EXPECT_EQ(checks["mysql_gtid_mode"],
            (Check{"PASS", "MariaDB GTID available (gtid_current_pos present; gtid_mode not applicable)"}));
  EXPECT_EQ(checks.count("mysql_storage_engine_innodb"), 1u);
  EXPECT_EQ(checks.count("mysql_binlog_expire"), 1u);
  EXPECT_EQ(checks["postgres_wal_archive"].first, "WARN");

  // Two leftovers of the same program: one carries the agent's child
  // marker, the other was started by someone else.
  test::TempDir bin("plm-standin");
  const std::string program = bin / "pg_receivewal";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  auto marked = startStandIn(program, true);
  auto foreign = startStandIn(program, false);
  ASSERT_TRUE(marked.ok()) << marked.error().message();
  ASSERT_TRUE(foreign.ok()) << foreign.error().message();
  struct Cleanup {
    pid_t a, b;
    std::string program;
    ~Cleanup() {
      endStandIn(a, program);
      endStandIn(b, program);
    }
  } cleanup{*marked, *foreign, program};
  ASSERT_EQ(liveExe(*marked), program);
  ASSERT_EQ(liveExe(*foreign), program);

  AgentProcess* a = start(options("e2e-diag-host"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->wait_log(strf("reaping orphaned replication client pid=%d ", *marked)));
  EXPECT_TRUE(a->wait_log("connected to " + inst_->console().base_url()));
  EXPECT_EQ(liveExe(*marked), "");
  EXPECT_EQ(liveExe(*foreign), program);
  EXPECT_EQ(a->log().find(strf("pid=%d ", *foreign)), std::string::npos);
}

}  // namespace
}  // namespace pellomar::e2e
