// The agent daemon under test, started as an operator's service manager
// starts it: its options from the environment, its API key and backup key
// in files of mode 0600, and the database servers it protects (the customer
// PostgreSQL cluster and MariaDB of scripts/test-services) in PG* and
// MYSQL_* variables.
//
// Everything the agent keeps on disk lives below the state directory that
// the test gives it: the lock directory (TMPDIR), the completion queue with
// the agent's own key, its home and cache. Agents started with the same
// state directory share those, as two agents on one host would; agents
// with different ones never meet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "test/e2e/logged_process.hpp"

namespace pellomar::e2e {

struct AgentOptions {
  std::string server;   // the console's base URL
  std::string api_key;  // the installation key; written to the key file
  std::string machine_id;
  std::string state_dir;  // the test's directory; created when missing
  // Further variables (options such as PELLOMAR_HEARTBEAT_INTERVAL), set
  // last, so they override the defaults below.
  std::map<std::string, std::string> env;
  // Variables left out of the agent's environment, the defaults below
  // among them (MYSQL_HOST of a host whose server has no TCP port).
  std::vector<std::string> unset;
  std::vector<std::string> args;  // command-line arguments
  // The program to start; empty: the agent program under test.
  std::string binary;
};

class AgentProcess {
 public:
  // Starts the agent. The heartbeat interval defaults to 1s and the backup
  // loop to off, so a test sees heartbeats soon and no backup it did not
  // ask for.
  static Result<std::unique_ptr<AgentProcess>> start(const AgentOptions& options);

  LoggedProcess& process() { return *proc_; }
  bool running() const { return proc_->running(); }
  std::string log() const { return proc_->log(); }
  bool wait_log(std::string_view text, Duration deadline = kGenerousWait) const {
    return proc_->wait_log(text, deadline);
  }
  std::string wait_line(const std::vector<std::string>& parts, Duration deadline = kGenerousWait) const {
    return proc_->wait_line(parts, deadline);
  }
  Result<platform::proc::Exit> terminate() { return proc_->terminate(); }
  Result<platform::proc::Exit> wait_exit(Duration deadline = kGenerousWait) { return proc_->wait_exit(deadline); }

  // The files of the agent's own key (agent.key) below the completion
  // queue directory, one per instance that has stored one.
  std::vector<std::string> agent_key_files() const;
  const AgentOptions& options() const { return options_; }
  // The file holding the agent's backup key (hex), mode 0600.
  const std::string& encryption_key_file() const { return key_file_; }

 private:
  AgentProcess() = default;
  AgentOptions options_;
  std::string queue_dir_;
  std::string key_file_;
  std::unique_ptr<LoggedProcess> proc_;
};

// PGHOST, PGPORT, PGUSER, MYSQL_HOST, MYSQL_PORT and MYSQL_USER of the
// customer servers that scripts/test-services started; an error that says
// how to start them when they are not there.
Result<std::map<std::string, std::string>> customer_server_env();

// The agent program under test.
const char* agent_binary();
// pellomar-test-decrypt KEY_FILE ARTIFACT: the artifact's plaintext on
// standard output, read with the agent's own decrypting reader.
const char* decrypt_binary();

}  // namespace pellomar::e2e
