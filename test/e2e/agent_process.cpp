/*
 * Launches an agent program as a logged child process inside a state directory that the caller
 * names. The start routine creates the private directories, gathers the agent's variables in a
 * map, writes the key files those variables point to, and lays the map over a filtered copy of the
 * test's own environment. Any step that fails ends the start with its error, and the process is
 * launched last. Afterwards the stored queue directory is searched for the keys the agent has
 * written.
 */
#include "test/e2e/agent_process.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/proc.hpp"

#ifndef PELLOMAR_AGENT_BINARY
#error "PELLOMAR_AGENT_BINARY must name the agent program"
#endif
#ifndef PELLOMAR_DECRYPT_BINARY
#error "PELLOMAR_DECRYPT_BINARY must name the suite's decrypt tool"
#endif

namespace pellomar::e2e {

namespace fs = std::filesystem;
namespace proc = platform::proc;

namespace {

// Variables of the machine that would steer the agent (its options, the
// database servers it finds, its directories) are not passed on: a test
// sets the ones it means.
bool steers_the_agent(std::string_view entry) {
  // Entries have the form NAME=value. A prefix ending in "=" matches that one variable, while "PG"
  // matches every name that begins so, PGHOST and PGPASSWORD alike.
  for (std::string_view prefix : {"PELLOMAR_", "PG", "MYSQL_", "TMPDIR=", "HOME=", "XDG_"}) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// The chmod is needed because create_directories leaves the mode to the umask and does not change
// a directory that already exists.
Status make_private_dir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return errorf("create %s: %s", path, ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return errorf("chmod %s failed", path);
  return Status();
}

// An unset variable and an empty one both come back as "", so the caller has a single case to
// reject.
std::string required_env(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

const char* agent_binary() { return PELLOMAR_AGENT_BINARY; }
const char* decrypt_binary() { return PELLOMAR_DECRYPT_BINARY; }

Result<std::map<std::string, std::string>> customer_server_env() {
  const std::string pg_host = required_env("PELLOMAR_TEST_CUSTOMER_PG_HOST");
  const std::string pg_port = required_env("PELLOMAR_TEST_CUSTOMER_PG_PORT");
  const std::string my_host = required_env("PELLOMAR_TEST_MARIADB_HOST");
  const std::string my_port = required_env("PELLOMAR_TEST_MARIADB_PORT");
  const std::string my_user = required_env("PELLOMAR_TEST_MARIADB_USER");
  // All five must be set: a missing MariaDB user fails the start even of an agent that would only
  // use PostgreSQL.
  if (pg_host.empty() || pg_port.empty() || my_host.empty() || my_port.empty() || my_user.empty()) {
    return Error(
        "the customer database servers are not set (PELLOMAR_TEST_CUSTOMER_PG_*, PELLOMAR_TEST_MARIADB_*): start "
        "the test services (scripts/test-services start DIR; . DIR/env)");
  }
  return std::map<std::string, std::string>{{"PGHOST", pg_host},     {"PGPORT", pg_port},     {"PGUSER", "postgres"},
                                            {"MYSQL_HOST", my_host}, {"MYSQL_PORT", my_port}, {"MYSQL_USER", my_user}};
}

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const AgentOptions& options) {
  // Counts across the whole test process, so agents sharing a state directory get their own log
  // and key files: agent-1.log, then agent-2.log.
  static std::atomic<int> started{0};
  std::unique_ptr<AgentProcess> a(new AgentProcess());
  a->options_ = options;
  const std::string& dir = options.state_dir;
  // Checked before any path is built, since an empty directory would turn "/agent-completions"
  // into a path at the filesystem root.
  if (dir.empty()) return Error("agent: no state directory");
  a->queue_dir_ = dir + "/agent-completions";
  for (const std::string& d : {dir, dir + "/agent-tmp", dir + "/agent-home", a->queue_dir_}) {
    PLM_TRY(make_private_dir(d));
  }
  const std::string name = strf("agent-%d", ++started);

  std::map<std::string, std::string> env;
  PLM_ASSIGN_OR_RETURN(env, customer_server_env());
  env["PELLOMAR_SERVER"] = options.server;
  env["PELLOMAR_MACHINE_ID"] = options.machine_id;
  env["PELLOMAR_HEARTBEAT_INTERVAL"] = "1s";
  env["PELLOMAR_BACKUP_INTERVAL"] = "0";
  env["PELLOMAR_COMPLETION_QUEUE_DIR"] = a->queue_dir_;
  env["TMPDIR"] = dir + "/agent-tmp";
  env["HOME"] = dir + "/agent-home";
  env["XDG_CACHE_HOME"] = dir + "/agent-home/.cache";
  if (!options.api_key.empty()) {
    const std::string key_file = dir + "/" + name + ".api-key";
    PLM_TRY(platform::fs::write_file_atomic(key_file, options.api_key + "\n", 0600));
    env["PELLOMAR_API_KEY_FILE"] = key_file;
  }
  // Upload mode needs a backup key; each agent gets a fresh one.
  PLM_ASSIGN_OR_RETURN(std::string backup_key, platform::crypto::random_hex(32));
  const std::string backup_key_file = dir + "/" + name + ".encryption-key";
  PLM_TRY(platform::fs::write_file_atomic(backup_key_file, backup_key + "\n", 0600));
  env["PELLOMAR_ENCRYPTION_KEY_FILE"] = backup_key_file;
  a->key_file_ = backup_key_file;
  // Removal comes before the test's own settings, so a name in both lists ends up set. It touches
  // only this map; inherited variables are filtered separately below.
  for (const auto& k : options.unset) env.erase(k);
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> e;
  for (auto& entry : proc::environ_copy()) {
    if (!steers_the_agent(entry)) e.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) e = proc::env_with(std::move(e), k, v);

  std::vector<std::string> argv = {options.binary.empty() ? std::string(PELLOMAR_AGENT_BINARY) : options.binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The accessors dereference proc_, so the object is handed out only once this has succeeded.
  PLM_ASSIGN_OR_RETURN(a->proc_, LoggedProcess::start(std::move(argv), std::move(e), dir + "/" + name + ".log"));
  return a;
}

// A missing queue directory or an error during the walk ends the loop without failing, and the
// keys found so far are returned. Callers can therefore poll while the agent is still creating its
// files.
std::vector<std::string> AgentProcess::agent_key_files() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(queue_dir_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "agent.key") out.push_back(it->path().string());
  }
  return out;
}

}  // namespace pellomar::e2e
