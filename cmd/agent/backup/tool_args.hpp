// The argument lists of the engines' dump programs.
//
// Database names come from discovery and from the console's list, so they
// are outside input, and reach the programs only as names: pg_dump gets
// the database as a conninfo value dbname='...' (a name holding "=" or
// starting with "postgresql://" cannot add connection settings), and
// mysqldump / mariadb-dump get it after "--" (a name starting with "-" is
// not read as an option). Connection settings come from the PG* and
// MYSQL_* variables of the tools' environment (PG* as they stand, MYSQL_*
// by the MySQL clients' one rule); passwords never appear here (the
// programs read them from that environment).
//
// Pure functions; safe from several threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/dbclient/tool_env.hpp"

namespace pellomar::agent::backup {

// pg_dump's arguments: "--format=<format>" ("--compress=0" after it for
// the custom format, which the agent compresses itself), "--file" and the
// path (none when the path is empty: the archive goes to standard output),
// then "--host" PGHOST, "--port" PGPORT, "--username" PGUSER (each when not
// empty), then "--dbname" and the database's conninfo. The plain format
// puts "--no-owner" and "--no-acl" in front.
std::vector<std::string> postgresDumpArgs(const dbclient::ToolEnvironment& env, std::string_view format,
                                          const std::string& outputPath, std::string_view databaseName);

// mysqldump's and mariadb-dump's arguments: "--single-transaction",
// "--routines", "--triggers", "--events"; then the connection arguments
// every MySQL client of the agent gets (dbclient::mysqlCLIConnectArgs: the
// socket from MYSQL_HOST or MYSQL_SOCKET, else host and port); last "--"
// and the name.
std::vector<std::string> mysqlDumpArgs(const dbclient::ToolEnvironment& env, std::string_view databaseName);

}  // namespace pellomar::agent::backup
