// The throwaway MySQL or MariaDB server of a point-in-time restore: a fresh
// data directory initialised by the flavour's own tools, a server on it
// that listens on no TCP address, only on a Unix socket in a private
// directory, the client calls into it, and its stop.
//
// Nothing here may reach the host's live server: every program runs with
// "--no-defaults" (no option file is read), every client call runs in an
// environment without the live server's connection settings and password,
// and a guard refuses a planned socket or port that is the live one. A
// root agent never runs the server as root: initialisation and server get
// "--user=" + the unprivileged account, which owns the data, scratch and
// socket directories, and every server may read and write files only in
// the scratch directory's "files".
//
// Everything runs on the restore's task except one watcher per server,
// which copies the server's output into its log and collects its exit.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/pitr/restore_instance.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::pitr {

// The running server process and its watcher (defined in the source).
class throwawayMySQLProcess;

struct throwawayMySQL {
  std::string datadir;
  std::string sock;
  int port = 0;
  std::string logPath;
  std::string clientBinary;
  std::string adminBinary;
  std::shared_ptr<throwawayMySQLProcess> cmd;

  // The whole server log; "" without a log or when it cannot be read.
  std::string readLog() const;
};

// A program's output in a message: trimmed, and "..." with its last `n`
// bytes when longer.
std::string throwawayOutputTail(std::string_view text, size_t n);

// None when the agent is not root; else the account the server runs as.
Result<std::optional<dropCredential>> mysqlDropCredential(const std::string& osUser);
// ["--user=" + account] for a root agent (the account must exist), else
// nothing. Never "--user=root".
Result<std::vector<std::string>> throwawayMySQLUserArgs(const std::string& osUser);

// The directory the server may read and write files in (secure_file_priv).
std::string throwawayMySQLFilesDir(const std::string& scratch);
// The server's and its initialisation's own temporary directory.
std::string throwawayMySQLTmpDir(const std::string& scratch);
// Creates the data directory (never an existing entry), its scratch
// directory with "files" and "tmp" (0700) and the socket directory (0700), and
// gives all three to `cred` without following links.
Status prepareThrowawayMySQLDirs(const std::string& datadir, const std::string& scratch, const std::string& sockDir,
                                 const std::optional<dropCredential>& cred);

Status initializeThrowawayMySQL(link::AgentClient& a, const Context& ctx, const std::string& datadir,
                                const std::string& scratch, bool mariadb, const std::vector<std::string>& userArgs);

// Initialises and starts the server and waits up to 90 s for its socket.
// `out` is set once the process runs, also when the wait then fails (the
// caller stops it either way).
Status startThrowawayMySQL(link::AgentClient& a, const Context& ctx, const std::string& datadir,
                           const std::string& sock, int port, bool mariadb, const std::string& scratch,
                           const std::string& osUser, std::optional<throwawayMySQL>& out);
// Administrative shutdown under its own 30 s, then SIGKILL.
void stopThrowawayMySQL(link::AgentClient& a, throwawayMySQL* server);

Status assertNotLiveMySQL(const dbclient::ToolEnvironment& env, const std::string& sock, int port);
std::vector<std::string> throwawayMySQLClientEnv(const std::vector<std::string>& env);

Result<std::string> mysqlThrowawayQuery(link::AgentClient& a, const Context& ctx, const std::string& client,
                                        const std::string& sock, const std::string& database, const std::string& sql);

struct mariadbVersion {
  int64_t major = 0;
  int64_t minor = 0;
  bool found = false;
};
mariadbVersion detectThrowawayMariaDBVersion(link::AgentClient& a, const Context& ctx, const std::string& client,
                                             const std::string& sock);

}  // namespace pellomar::agent::pitr
