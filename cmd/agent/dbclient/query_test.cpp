/*
 * Pins down the argument lists, child environments and error texts of psql and MySQL client runs.
 * Argument lists are compared whole and in order, child environments in any order. Runs without a
 * server use shell scripts in a ToolDir whose directory leads PATH, so the output and exit status
 * are known beforehand. The CustomerServers cases query database servers and let them answer with
 * the name of the current database, which shows that an odd name arrives unchanged.
 */
#include "cmd/agent/dbclient/query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::agent::dbclient {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ToolDir;

// The socket path must not exist: with no host, port or socket set, mysqlCLIConnectArgs adds
// --socket for a default socket it finds, and a server on the test host would then change the
// expected arguments.
ToolEnvironment envOf(std::vector<std::string> entries) {
  ToolEnvironment env;
  env.entries = std::move(entries);
  env.defaultMySQLSocket = "/nonexistent/mysqld.sock";
  return env;
}

TEST(ToolEnvironment, LookupOfEntries) {
  // Declared outside the block so that the last check calls it after `env` is gone.
  platform::base::EnvLookup lookup;
  {
    // PATHX stands before PATH to show that a longer name is no match, the second PATH that the
    // first entry counts, and A=b=c that the value starts after the first "=".
    const ToolEnvironment env = envOf({"PATHX=1", "PATH=/bin", "PATH=/other", "EMPTY=", "A=b=c"});
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"PATH", "/bin"}, {"PAT", std::nullopt}, {"EMPTY", ""}, {"A", "b=c"}, {"MISSING", std::nullopt}};
    for (const auto& [name, want] : cases) EXPECT_EQ(env.get(name), want) << name;
    lookup = env.lookup();
  }
  // The lookup keeps its own copy.
  EXPECT_EQ(lookup("PATH"), std::optional<std::string>("/bin"));
}

// Covers the filter and the order of merging at once. HOME ends as /passed because `passed`
// replaces the inherited entry, and TZ as Europe/Berlin because `extra` comes last. PATH=/second
// is dropped as a repeated name, NOEQUALS for want of "=". MYSQLX=1 gets through since the rule is
// the bare prefix MYSQL, while PATHX fails because PATH must match exactly.
TEST(ToolEnvironment, ChildrenGetTheAllowedEntriesOnly) {
  ToolEnvironment env =
      envOf({"PATH=/bin", "HOME=/home/a", "LANG=C.UTF-8", "LC_ALL=C", "TZ=UTC", "PGPASSWORD=pw", "PGHOST=db",
             "MYSQL_PWD=m", "MYSQLX=1", "PELLOMAR_API_KEY=secret", "PELLOMAR_ENCRYPTION_KEY=00ff",
             "AWS_SECRET_ACCESS_KEY=s", "PATHX=1", "TMPDIR=/tmp", "PATH=/second", "NOEQUALS"});
  env.passed = {"STAND_IN=1", "HOME=/passed"};
  EXPECT_THAT(env.childEnvironment({"BACKUP_OUTPUT_FORMAT=plain", "TZ=Europe/Berlin"}),
              ::testing::UnorderedElementsAreArray({"PATH=/bin", "HOME=/passed", "LANG=C.UTF-8", "LC_ALL=C",
                                                    "TZ=Europe/Berlin", "PGPASSWORD=pw", "PGHOST=db", "MYSQL_PWD=m",
                                                    "MYSQLX=1", "STAND_IN=1", "BACKUP_OUTPUT_FORMAT=plain"}));
}

// In the last case the caller's path first replaces MYSQL_HOST=db and is then removed, so the
// child gets no MYSQL_HOST at all; the earlier host name does not come back.
TEST(ToolEnvironment, ASocketPathInTheHostStaysOutOfTheChildsEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  } cases[] = {
      {"a socket path", {"MYSQL_HOST=/run/my.sock", "MYSQL_USER=u"}, {}, {"MYSQL_USER=u"}},
      {"a socket path with blanks around it", {"MYSQL_HOST= /run/my.sock"}, {}, {}},
      {"a host name is kept", {"MYSQL_HOST=db", "MYSQL_SOCKET=/s"}, {}, {"MYSQL_HOST=db", "MYSQL_SOCKET=/s"}},
      {"a socket path handed by the caller", {"MYSQL_HOST=db"}, {"MYSQL_HOST=/run/my.sock"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(envOf(c.entries).childEnvironment(c.extra), ::testing::UnorderedElementsAreArray(c.want));
  }
}

TEST(ToolEnvironment, AClientSeesNoSecretOfTheAgent) {
  ToolDir dir;
  // Both scripts ignore their arguments and print their environment, so the query's output is
  // exactly what the child was given.
  dir.script("bin/psql", "env");
  dir.script("bin/mysql", "env");
  // /usr/bin and /bin follow because the scripts must find `env` themselves; the ToolDir comes
  // first so that its clients win over installed ones.
  ToolEnvironment env = envOf({"PATH=" + dir.path() + "/bin:/usr/bin:/bin", "PELLOMAR_API_KEY=secret",
                               "PELLOMAR_ENCRYPTION_KEY=00ff", "PGPASSWORD=pw"});
  for (auto out : {psqlQueryWithMajor(Context::background(), env, "", "SELECT 1", 0),
                   mysqlQuery(Context::background(), env, "", "SELECT 1")}) {
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_THAT(*out, HasSubstr("PGPASSWORD=pw"));
    EXPECT_THAT(*out, ::testing::Not(HasSubstr("PELLOMAR_")));
  }
}

// Inside a conninfo value a backslash escapes a quote or another backslash, so both need one in
// front: a'b\c becomes 'a\'b\\c'. Spaces, "=" and a URI prefix need nothing more than the quotes
// around them, and an empty name still gives the two quotes.
TEST(ConninfoQuote, NamesStayNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"app", "'app'"},
      {"x=y host=evil", "'x=y host=evil'"},
      {"a'b\\c", "'a\\'b\\\\c'"},
      {"postgresql://evil:1/db", "'postgresql://evil:1/db'"},
      {"", "''"},
      {"'", "'\\''"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(conninfoQuote(name), want) << name;
}

TEST(PsqlArgs, ConnectionFromTheEnvironmentAndTheDatabaseAsAName) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string database;
    std::vector<std::string> want;
  };
  const std::vector<std::string> head{"-tAX", "-F", "|", "-v", "ON_ERROR_STOP=1"};
  // Puts a case's connection arguments between the fixed options and -c, the order psqlArgs has to
  // keep.
  auto with = [&](std::vector<std::string> mid) {
    std::vector<std::string> all = head;
    all.insert(all.end(), mid.begin(), mid.end());
    all.insert(all.end(), {"-c", "SELECT 1"});
    return all;
  };
  // A database name takes two steps: it is quoted as a conninfo value, then handed over as the
  // argument after --dbname. The name "x=y host=evil" thus arrives as dbname='x=y host=evil', one
  // setting and not two. An empty PGHOST gives no --host, and an empty name falls back to
  // PGDATABASE.
  const Case cases[] = {
      {"nothing set", {}, "", with({})},
      {"host, port and user",
       {"PGHOST=db.local", "PGPORT=5433", "PGUSER=backup"},
       "app",
       with({"--host", "db.local", "--port", "5433", "--username", "backup", "--dbname", "dbname='app'"})},
      {"empty variables are left out", {"PGHOST=", "PGUSER=u"}, "", with({"--username", "u"})},
      {"PGDATABASE when no name is given", {"PGDATABASE=ops"}, "", with({"--dbname", "dbname='ops'"})},
      {"the given name wins over PGDATABASE", {"PGDATABASE=ops"}, "app", with({"--dbname", "dbname='app'"})},
      {"a name that looks like settings", {}, "x=y host=evil", with({"--dbname", "dbname='x=y host=evil'"})},
      {"quotes and backslashes", {}, "a'b\\c", with({"--dbname", "dbname='a\\'b\\\\c'"})},
      {"a name that looks like a URI", {}, "postgresql://evil/x", with({"--dbname", "dbname='postgresql://evil/x'"})},
      {"a name that looks like an option",
       {},
       "--result-file=/tmp/x",
       with({"--dbname", "dbname='--result-file=/tmp/x'"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(psqlArgs(envOf(c.env), c.database, "SELECT 1"), ElementsAreArray(c.want));
  }
}

TEST(MysqlArgs, ConnectionFromTheEnvironment) {
  ToolDir dir;
  // An ordinary file is enough here, since the default socket only has to exist; no server needs
  // to listen on it.
  const std::string socket = dir.script("mysqld.sock", "");
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool defaultSocketExists;
    std::vector<std::string> want;
  };
  // The cases fix the order of precedence: a path in MYSQL_HOST, then MYSQL_SOCKET, then host or
  // port, then the default socket. A port alone brings in localhost, and --protocol TCP has to go
  // with it, because the clients otherwise take localhost to mean the Unix socket and the port
  // would have no effect. With a socket chosen, MYSQL_PORT=3307 is left out.
  const Case cases[] = {
      {"nothing set and no socket", {}, false, {}},
      {"nothing set, the default socket exists", {}, true, {"--socket", socket}},
      {"a socket", {"MYSQL_SOCKET= /run/my.sock ", "MYSQL_HOST=db"}, true, {"--socket", "/run/my.sock"}},
      {"a host that is a socket path",
       {"MYSQL_HOST=/tmp/s.sock", "MYSQL_PORT=3307"},
       false,
       {"--socket", "/tmp/s.sock"}},
      {"a socket path in the host wins over another socket",
       {"MYSQL_SOCKET=/run/other.sock", "MYSQL_HOST= /tmp/s.sock"},
       true,
       {"--socket", "/tmp/s.sock"}},
      {"host and port",
       {"MYSQL_HOST= 10.0.0.5 ", "MYSQL_PORT=3307"},
       true,
       {"--host", "10.0.0.5", "--protocol", "TCP", "--port", "3307"}},
      {"a port alone", {"MYSQL_PORT=3307"}, true, {"--host", "localhost", "--protocol", "TCP", "--port", "3307"}},
      {"a host alone", {"MYSQL_HOST=db"}, false, {"--host", "db", "--protocol", "TCP"}},
      {"a user", {"MYSQL_USER= backup ", "MYSQL_PWD=secret"}, false, {"--user", "backup"}},
      {"blank values count as unset", {"MYSQL_HOST=  ", "MYSQL_SOCKET=", "MYSQL_USER= "}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolEnvironment env = envOf(c.env);
    // The other cases keep the nonexistent path from envOf, which counts as no default socket.
    if (c.defaultSocketExists) env.defaultMySQLSocket = socket;
    EXPECT_THAT(mysqlCLIConnectArgs(env), ElementsAreArray(c.want));
  }
}

// A restore feeds the same connection arguments to the client without --batch, --raw and
// --skip-column-names; an empty database adds no --database= at all.
TEST(MysqlArgs, RestoresGetNoBatchOptions) {
  const ToolEnvironment env = envOf({"MYSQL_PORT=3307"});
  EXPECT_THAT(mysqlClientArgs(env, "verify_x", false),
              ElementsAreArray({"--host", "localhost", "--protocol", "TCP", "--port", "3307", "--database=verify_x"}));
  EXPECT_THAT(mysqlClientArgs(env, "", false),
              ElementsAreArray({"--host", "localhost", "--protocol", "TCP", "--port", "3307"}));
}

// Name and option share one argument, so "--result-file=/tmp/x" is read as the value of --database
// and cannot become an option of its own.
TEST(MysqlArgs, TheDatabaseIsAnOptionValue) {
  const ToolEnvironment env = envOf({"MYSQL_USER=root"});
  EXPECT_THAT(mysqlArgs(env, "--result-file=/tmp/x", "SELECT 1"),
              ElementsAreArray({"--batch", "--raw", "--skip-column-names", "--user", "root",
                                "--database=--result-file=/tmp/x", "-e", "SELECT 1"}));
  EXPECT_THAT(mysqlArgs(env, "", "SHOW DATABASES"),
              ElementsAreArray({"--batch", "--raw", "--skip-column-names", "--user", "root", "-e", "SHOW DATABASES"}));
}

TEST(ClientLookup, MissingClients) {
  ToolDir dir;
  // PATH holds just the empty ToolDir, so clients installed on the test host are not found.
  ToolEnvironment env = envOf({"PATH=" + dir.path()});
  auto psql = psqlQueryWithMajor(Context::background(), env, "", "SELECT 1", 0);
  ASSERT_FALSE(psql.ok());
  EXPECT_TRUE(is(psql.error(), ErrExecutableNotFound)) << psql.error().message();

  auto my = mysqlQuery(Context::background(), env, "", "SELECT 1");
  ASSERT_FALSE(my.ok());
  EXPECT_EQ(my.error().message(), "mysql client not found: install mysql or mariadb client");

  // The mariadb client serves when there is no mysql.
  dir.script("mariadb", "echo \"mariadb $*\"");
  // The same `env` now finds a client, because the search looks at the file system anew on this
  // call.
  auto viaMariadb = mysqlQuery(Context::background(), env, "", "SELECT 1");
  ASSERT_TRUE(viaMariadb.ok()) << viaMariadb.error().message();
  // echo joins its arguments with blanks, so the SQL shows without quotes; the newline it adds is
  // the reason for comparing the start only.
  EXPECT_THAT(*viaMariadb, StartsWith("mariadb --batch --raw --skip-column-names -e SELECT 1"));

  // Relative PATH entries are never searched.
  ToolEnvironment relative = envOf({"PATH=.:" + dir.path() + "/none"});
  EXPECT_FALSE(lookPath(relative, "mariadb").ok());
}

TEST(ClientFailures, StandardErrorIsShownCutToItsTail) {
  ToolDir dir;
  // printf writes 400 zeros, which tr turns into "e", and 14 bytes of " access denied" follow.
  // Trimming removes the final newline, leaving 414 bytes; the cut keeps the last 300, which are
  // 286 times "e" and the message.
  dir.script("mysql", "printf '%0400d' 0 | tr 0 e >&2; echo ' access denied' >&2; exit 1");
  ToolEnvironment env = envOf({"PATH=" + dir.path() + ":/usr/bin:/bin"});
  auto r = mysqlQuery(Context::background(), env, "", "SELECT 1");
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  EXPECT_THAT(msg, StartsWith("mysql: exit status 1: ..."));
  EXPECT_THAT(msg, ::testing::EndsWith("e access denied"));
  // Checks the exact length: the prefix with its "..." and then 300 bytes, so the dots do not
  // count towards the limit.
  EXPECT_EQ(msg.size(), std::string("mysql: exit status 1: ...").size() + 300);
}

using CustomerServers = testing::CustomerServersTest;

TEST_F(CustomerServers, PsqlConnectsToTheDatabaseByItsExactName) {
  // The unique suffix keeps the names apart from databases the server already has.
  const std::string suffix = testing::uniqueName("_");
  // Each name would mean something else if it were not quoted: further settings, the end of the
  // quoted value, a connection URI, or a psql option.
  const std::string names[] = {"x=y host=evil" + suffix, "a'b\\c" + suffix, "postgresql://evil/" + suffix,
                               "-c drop " + suffix};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    testing::CustomerPgDatabase db(name);
    auto out =
        psqlQueryWithMajor(Context::background(), testing::customerPostgres(), name, "SELECT current_database(), 2", 0);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // The server reports the name itself, so a connection to some other database would show here.
    // The "|" is the separator set with -F.
    EXPECT_EQ(*out, name + "|2\n");
  }
}

TEST_F(CustomerServers, PsqlFailureCarriesTheServersWords) {
  auto out =
      psqlQueryWithMajor(Context::background(), testing::customerPostgres(), "", "SELECT * FROM no_such_table_here", 0);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), StartsWith("psql: exit status "));
  EXPECT_THAT(out.error().message(), HasSubstr("no_such_table_here"));

  // The server's major picks the client: this host's psql serves its own
  // major only.
  auto version =
      psqlQueryWithMajor(Context::background(), testing::customerPostgres(), "", "SHOW server_version_num", 0);
  ASSERT_TRUE(version.ok()) << version.error().message();
  // Takes psql's output as it came, with the newline at its end.
  auto major = postgresMajorFromServerVersionNum(*version);
  ASSERT_TRUE(major.ok()) << major.error().message();
  auto same = psqlQueryWithMajor(Context::background(), testing::customerPostgres(), "", "SELECT 1", *major);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(*same, "1\n");
  // One major above the server's own asks for a client this host is expected not to have; the run
  // must fail on choosing the tool instead of falling back to the psql on the search path.
  auto other = psqlQueryWithMajor(Context::background(), testing::customerPostgres(), "", "SELECT 1", *major + 1);
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error().message(), HasSubstr("psql major mismatch: target PostgreSQL"));
}

TEST_F(CustomerServers, MysqlQueryUsesTheDatabaseByItsExactName) {
  // Passed as an argument of its own, a name starting with --help would make the client print its
  // help and connect nowhere.
  const std::string name = "--help" + testing::uniqueName("-");
  testing::CustomerMariaDBDatabase db(name);
  auto out = mysqlQuery(Context::background(), testing::customerMariaDB(), name, "SELECT DATABASE(), 2");
  ASSERT_TRUE(out.ok()) << out.error().message();
  // In batch mode the MySQL clients separate columns with a tab, unlike the "|" of the psql runs.
  EXPECT_EQ(*out, name + "\t2\n");

  auto bad = mysqlQuery(Context::background(), testing::customerMariaDB(), "", "SELECT * FROM no_such_db.t");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("no_such_db"));
}

}  // namespace
}  // namespace pellomar::agent::dbclient
