/*
 * Checks the argument lists built for the dump programs element by element and in order, so an
 * added, missing or moved argument fails. The table rows give environment entries and a database
 * name; envOf turns the entries into a tool environment, and the builder's result is compared with
 * the expected list. No program is started and no server is needed.
 */
#include "cmd/agent/backup/tool_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellomar::agent::backup {
namespace {

using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// The default MySQL socket is a path under /nonexistent. Rows that set neither MYSQL_HOST nor
// MYSQL_SOCKET, or leave the host empty, expect no connection argument at all.
dbclient::ToolEnvironment envOf(std::vector<std::string> entries) {
  dbclient::ToolEnvironment env;
  env.entries = std::move(entries);
  env.defaultMySQLSocket = "/nonexistent/mysqld.sock";
  return env;
}

// PGDATABASE=other leaves no trace in the expected list: the database comes from the name argument
// alone. Inside the conninfo quotes a quote and a backslash each get a backslash in front, so
// a'b\c arrives as dbname='a\'b\\c'.
TEST(PostgresDumpArgs, TheNameIsOnlyEverADatabaseName) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string format;
    std::string name;
    Args want;
  } cases[] = {
      {"custom, no connection variables",
       {},
       "custom",
       "shop",
       {"--format=custom", "--compress=0", "--file", "/w/d.dump", "--dbname", "dbname='shop'"}},
      {"plain puts no-owner and no-acl in front",
       {},
       "plain",
       "shop",
       {"--no-owner", "--no-acl", "--format=plain", "--file", "/w/d.dump", "--dbname", "dbname='shop'"}},
      {"connection variables as they stand; empty ones add nothing",
       {"PGHOST=db.internal", "PGPORT=", "PGUSER= backup ", "PGDATABASE=other"},
       "custom",
       "shop",
       {"--format=custom", "--compress=0", "--file", "/w/d.dump", "--host", "db.internal", "--username", " backup ",
        "--dbname", "dbname='shop'"}},
      {"a name with settings in it",
       {"PGHOST=127.0.0.1"},
       "custom",
       "x=y host=evil",
       {"--format=custom", "--compress=0", "--file", "/w/d.dump", "--host", "127.0.0.1", "--dbname",
        "dbname='x=y host=evil'"}},
      {"a name that looks like an option",
       {},
       "custom",
       "--result-file=/tmp/x",
       {"--format=custom", "--compress=0", "--file", "/w/d.dump", "--dbname", "dbname='--result-file=/tmp/x'"}},
      {"quotes and backslashes escaped",
       {},
       "custom",
       "a'b\\c",
       {"--format=custom", "--compress=0", "--file", "/w/d.dump", "--dbname", "dbname='a\\'b\\\\c'"}},
      {"a name that looks like a URI",
       {},
       "custom",
       "postgresql://evil.example/x",
       {"--format=custom", "--compress=0", "--file", "/w/d.dump", "--dbname", "dbname='postgresql://evil.example/x'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(postgresDumpArgs(envOf(c.env), c.format, "/w/d.dump", c.name), ElementsAreArray(c.want));
  }
}

// Without a path the archive goes to standard output, into the agent's
// pipeline.
TEST(PostgresDumpArgs, NoPathWritesToStandardOutput) {
  // An empty path leaves out the --file flag as well as its value, so --port follows --compress=0
  // directly.
  EXPECT_THAT(postgresDumpArgs(envOf({"PGPORT=5433"}), "custom", "", "shop"),
              ElementsAreArray(Args{"--format=custom", "--compress=0", "--port", "5433", "--dbname", "dbname='shop'"}));
}

// Unlike the conninfo of pg_dump, the name is expected unquoted and unescaped: it is one element
// of the list, and the "--" before it is what keeps a leading dash from counting as an option. A
// host that is a socket path also drops --protocol and --port, even with MYSQL_PORT=3307 set.
TEST(MySQLDumpArgs, TheNameComesLastAfterTheEndOfOptions) {
  const Args head = {"--single-transaction", "--routines", "--triggers", "--events"};
  // Works on a copy of head, so the rows cannot change each other's expected start.
  auto with = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string name;
    Args want;
  } cases[] = {
      {"no connection variables", {}, "shop", with({"--", "shop"})},
      {"a host",
       {"MYSQL_HOST=db.internal", "MYSQL_PORT=3307"},
       "shop",
       with({"--host", "db.internal", "--protocol", "TCP", "--port", "3307", "--", "shop"})},
      {"a host beginning with / is a socket",
       {"MYSQL_HOST=/run/mysqld/mysqld.sock", "MYSQL_USER=backup"},
       "shop",
       with({"--socket", "/run/mysqld/mysqld.sock", "--user", "backup", "--", "shop"})},
      {"a socket of its own",
       {"MYSQL_SOCKET=/srv/maria/sock"},
       "shop",
       with({"--socket", "/srv/maria/sock", "--", "shop"})},
      {"a socket path in the host wins over the socket and the port",
       {"MYSQL_SOCKET=/srv/other/sock", "MYSQL_HOST=/srv/maria/sock", "MYSQL_PORT=3307"},
       "shop",
       with({"--socket", "/srv/maria/sock", "--", "shop"})},
      {"empty variables add nothing", {"MYSQL_HOST=", "MYSQL_PORT=", "MYSQL_USER="}, "shop", with({"--", "shop"})},
      {"a name that looks like an option", {}, "--result-file=/tmp/x", with({"--", "--result-file=/tmp/x"})},
      {"a name with settings and quotes",
       {"MYSQL_HOST=127.0.0.1"},
       "x=y host=evil' a'b\\c",
       with({"--host", "127.0.0.1", "--protocol", "TCP", "--", "x=y host=evil' a'b\\c"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(mysqlDumpArgs(envOf(c.env), c.name), ElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace pellomar::agent::backup
