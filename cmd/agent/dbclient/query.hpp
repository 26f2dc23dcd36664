// Queries through the engines' command-line clients: psql for PostgreSQL,
// mysql or mariadb for the MySQL family. Connection settings come from the
// PG* and MYSQL_* variables of the tool environment, which the client
// also runs with (passwords travel only there, never in arguments).
//
// Database names come from outside (discovery, the console's list) and
// reach the clients only as names: psql gets the database as a conninfo
// value dbname='...' (so a name holding "=" or starting with
// "postgresql://" cannot add connection settings), mysql gets it as the
// value of --database=.
//
// No time limit of their own: the caller's context bounds every run, and
// ending it stops the client's process group. Safe to call from several
// threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"

namespace pellomar::agent::dbclient {

// `s` as a single-quoted SQL literal, inner quotes doubled (a server with
// standard_conforming_strings on, the default, takes backslashes as they
// stand).
std::string sqlLiteral(std::string_view s);

// `name` as a quoted libpq conninfo value: 'a\'b\\c' for a'b\c.
std::string conninfoQuote(std::string_view name);
// "dbname=" and the quoted name.
std::string postgresDatabaseConninfo(std::string_view name);

// The connection arguments of psql and pg_restore: --host, --port and
// --username from PGHOST, PGPORT and PGUSER when not empty, then --dbname
// with `database` as a conninfo value when it is not empty.
std::vector<std::string> postgresClientArgs(const ToolEnvironment& env, std::string_view database);

// psql's arguments after the program: -tAX -F | -v ON_ERROR_STOP=1, then
// the connection arguments for `database` or, when that is empty,
// PGDATABASE (no --dbname when both are), then -c and the SQL.
std::vector<std::string> psqlArgs(const ToolEnvironment& env, std::string_view database, std::string_view sql);

// The output of `sql` run by psql (resolved by resolvePostgresClientTool
// for `major`; 0 is the psql on the search path): one row per line,
// columns separated by "|", no header or footer. A resolution error comes
// back as it is (ErrExecutableNotFound when there is no psql); a failed run
// gives "psql: %w: %s" with the standard error trimmed and cut to its last
// 300 bytes behind "...".
Result<std::string> psqlQueryWithMajor(const Context& ctx, const ToolEnvironment& env, std::string_view database,
                                       std::string_view sql, int major);

// `name` as a MySQL identifier: in backquotes, inner backquotes doubled.
std::string mysqlQuoteIdentifier(std::string_view name);

// The connection arguments of every MySQL program the agent starts
// (queries, dumps, restores, binlog streaming), from MYSQL_SOCKET,
// MYSQL_HOST (a value beginning with "/" is a socket), MYSQL_PORT and
// MYSQL_USER, values trimmed; without a socket, host or port, the default
// socket when it exists.
// A socket path in MYSQL_HOST replaces MYSQL_SOCKET.
std::vector<std::string> mysqlCLIConnectArgs(const ToolEnvironment& env);
// The client's arguments after the program: with `batch` first --batch
// --raw --skip-column-names, then the connection arguments, then
// --database=<name> when not empty (an option value, so that a name
// beginning with "-" stays a name).
std::vector<std::string> mysqlClientArgs(const ToolEnvironment& env, std::string_view database, bool batch);
// A query's arguments: mysqlClientArgs with batch, -e and the SQL.
std::vector<std::string> mysqlArgs(const ToolEnvironment& env, std::string_view database, std::string_view sql);

// The MySQL client program's path: "mysql" on the search path, else
// "mariadb", else "mysql client not found: install mysql or mariadb
// client".
Result<std::string> mysqlClientToolName(const ToolEnvironment& env);

// The output of `sql` run by the MySQL client (one row per line, no
// header), unchanged. Failure: "%s: %w: %s" (client name, run error,
// standard error trimmed and cut to its last 300 bytes behind "...").
Result<std::string> mysqlQuery(const Context& ctx, const ToolEnvironment& env, std::string_view database,
                               std::string_view sql);

}  // namespace pellomar::agent::dbclient
