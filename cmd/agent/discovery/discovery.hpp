// Local database discovery: which databases the servers on this host hold,
// asked through the engines' clients (psql for PostgreSQL, mysql or
// mariadb for the MySQL family), filtered by the agent's options.
//
// One discovery never fails as a whole: a client failure is logged and
// recorded for the heartbeat, and the other engine is still asked. A host
// without PostgreSQL and without PG* settings is reported as skipped with
// its reason, not as an error. MySQL and MariaDB are asked only when a
// MYSQL_* variable is set.
//
// The outcome of the last discovery (the count of the databases kept by
// the filters and the error text) is written to the AgentClient under its discoveryMu, so a
// heartbeat in another thread always sees a matching pair. Discovery
// itself runs on the daemon's one task.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/agent_client.hpp"
#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::discovery {

using link::DatabaseInfo;
using DatabaseList = std::vector<DatabaseInfo>;

// Where a PostgreSQL installation leaves its traces on a host.
inline const std::vector<std::string> kPostgresInstallDirs{"/var/lib/postgresql", "/etc/postgresql", "/var/lib/pgsql"};

// Why a failed PostgreSQL query means "no PostgreSQL here" rather than an
// error; empty when it is an error. Only without PG* settings: no psql on
// the search path gives "psql not installed and no PG* env configured"; no
// local server socket with none of `installDirs` present gives "no local
// PostgreSQL server (no socket, no installation) and no PG* env
// configured".
std::string postgresAbsentReason(const Error& err, const platform::base::EnvLookup& env,
                                 std::span<const std::string> installDirs = kPostgresInstallDirs);

// The databases of the local PostgreSQL (engine "postgres") and of the
// MySQL-family server (engine "mariadb" when its version says so, else
// "mysql"), unfiltered; client failures come back as they are.
Result<DatabaseList> discoverPostgresDatabases(const Context& ctx, const dbclient::ToolEnvironment& env);
Result<DatabaseList> discoverMySQLDatabases(const Context& ctx, const dbclient::ToolEnvironment& env);

// Drops engine-internal databases (postgres, template0, template1; mysql,
// information_schema, performance_schema, sys), names compared in lower
// case, each with a log line. Order kept.
DatabaseList filterSystemDatabases(const DatabaseList& list);
// With names: keeps exactly the databases named (case matters), each other
// dropped with a log line. Empty names keep everything. Order kept.
DatabaseList filterIncludedDatabases(const DatabaseList& list, const std::vector<std::string>& names);
// The system filter unless IncludeSystemDBs, then the include list.
DatabaseList filterDiscoveredDatabases(const link::Config& cfg, const DatabaseList& list);

// Entries of `additions` whose name `base` lacks are added; an entry of
// `base` without a backup hour takes the hour of an addition of its name.
// `added` (when given) receives the count of added entries. The entries of
// `base` keep their order, additions follow in theirs.
DatabaseList mergeDatabaseLists(const DatabaseList& base, const DatabaseList& additions, int* added = nullptr);

// One local discovery, filtered; records the outcome for the heartbeat.
DatabaseList discoverDatabases(link::AgentClient& a, const dbclient::ToolEnvironment& env,
                               std::span<const std::string> installDirs = kPostgresInstallDirs);
DatabaseList discoverDatabases(link::AgentClient& a);

// Start-up discovery: up to delays.size() + 1 discoveries until one finds a
// database, logging "discovery found no databases; retrying in %s (attempt
// %d/%d)" before each wait. A wait ends early at shutdown (the process
// context), and then the last result stands.
DatabaseList discoverDatabasesWithRetry(link::AgentClient& a, std::span<const Duration> delays);

}  // namespace pellomar::agent::discovery
