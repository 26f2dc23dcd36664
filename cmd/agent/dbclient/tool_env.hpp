// What the agent's database client programs see of the host: the
// environment they run with and where the engines' tools are installed.
//
// A ToolEnvironment is taken once at start (the agent reads its
// environment only then) and handed to every client run. Its entries
// answer the agent's own lookups below; a child gets only the allowed part
// of them (childEnvironment): the search path, home, locale and time zone
// and every PG* and MYSQL* setting (the passwords in PGPASSWORD and
// MYSQL_PWD among them, which the clients read from there), so that none
// of the agent's own secrets (PELLOMAR_*: API keys, encryption keys)
// reaches a program the agent starts. The install roots are fields so that tests can point
// them at a directory of their own. A ToolEnvironment is a plain value,
// safe to share between threads once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/env.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::link {
struct AgentClient;
}

namespace pellomar::agent::dbclient {

struct ToolEnvironment {
  // "NAME=value" entries; the first entry of a name counts.
  std::vector<std::string> entries;
  // Entries every child gets beside the allowed ones, as they stand.
  std::vector<std::string> passed;
  // Versioned PostgreSQL installations: <root>/<major>/bin/<program>.
  std::string postgresRoot = "/usr/lib/postgresql";
  // The MySQL/MariaDB server socket used when no connection variable names
  // a host, port or socket.
  std::string defaultMySQLSocket = "/run/mysqld/mysqld.sock";

  // The variable's value; nullopt when unset (an empty value is set).
  std::optional<std::string> get(std::string_view name) const;
  // The value, or empty when unset.
  std::string value(std::string_view name) const;
  // The same entries as an EnvLookup (for the shared *EnvConfigured checks).
  platform::base::EnvLookup lookup() const;

  // The current process environment.
  static ToolEnvironment fromProcess();

  // A child's whole environment: the entries named PATH, HOME, LANG, TZ,
  // LC_*, PG* or MYSQL*, then `passed`, then `extra` (what one caller hands
  // its program); a later entry of a name replaces an earlier one. A
  // MYSQL_HOST that names a socket path is left out: the clients get that
  // socket as --socket (mysqlCLIConnectArgs), and would read the variable
  // as a host name.
  std::vector<std::string> childEnvironment(const std::vector<std::string>& extra = {}) const;
};

// Whether an entry of that name may reach a child program.
bool childMayInherit(std::string_view name);

// The environment an AgentClient's tools run with: the one start-up took,
// or the process environment when the client was built without one.
const ToolEnvironment& toolEnvironment(const link::AgentClient& a);

// A program not found on the search path. Callers test for it with is().
inline constexpr Sentinel ErrExecutableNotFound{"executable file not found in $PATH", Code::NotFound};

// The program's path: a name with a "/" is taken as it stands when it is an
// executable regular file; any other name is searched in the PATH entries
// of `env`, in order (only absolute directories count, so a run never picks
// up a program from the working directory). Not found: "exec: %q: %w" with
// ErrExecutableNotFound.
Result<std::string> lookPath(const ToolEnvironment& env, std::string_view program);

// Whether `path` is a regular file with an execute bit.
bool isExecutableFile(const std::string& path);

}  // namespace pellomar::agent::dbclient
