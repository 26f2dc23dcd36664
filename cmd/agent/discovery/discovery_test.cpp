/*
 * Tests discovery at three levels: the pure functions through case tables, whole passes against
 * shell scripts that play psql and mysql, and passes against real servers. FakeHost builds an
 * agent whose tool environment holds just what a test puts there, so a pass depends on the scripts
 * and variables set before it. Results are checked in three places: the returned list, the outcome
 * stored in the agent, and the log lines, for which a LogCapture has to exist before the call
 * under test.
 */
#include "cmd/agent/discovery/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "cmd/agent/discovery/discovery_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::discovery {
namespace {

using dbclient::ToolEnvironment;
using dbclient::testing::ToolDir;
using platform::base::testing::LogCapture;
using ::testing::Contains;
using testing::db;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::names;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Each row pairs one client failure with an environment and a set of directories. An empty want
// means that the failure has to be treated as a real error.
TEST(PostgresAbsentReason, Table) {
  ToolDir dir;
  // Nothing is created at these paths, so the lookup fails for both. The second list ends with the
  // temporary directory itself, which exists and so passes for an installation.
  const std::vector<std::string> noInstall{dir.path() + "/var/lib/postgresql", dir.path() + "/etc/postgresql"};
  const std::vector<std::string> installed{dir.path() + "/var/lib/postgresql", dir.path()};
  // The sentinel is wrapped once here and once more in a row below, so the check has to follow the
  // error chain and cannot compare the error directly.
  const Error notFound = errorf("exec: %q: %w", "psql", Error(dbclient::ErrExecutableNotFound));
  const Error noSocket = Error(
      "psql: exit status 2: psql: error: connection to server on socket \"/var/run/postgresql/.s.PGSQL.5432\" "
      "failed: No such file or directory");
  // Holds neither the socket's file name nor the missing-file text, so it must stay an error even
  // on a host without an installation.
  const Error refused = Error("psql: exit status 2: connection refused");
  struct Case {
    std::string name;
    Error err;
    std::map<std::string, std::string> env;
    std::vector<std::string> dirs;
    std::string want;
  };
  // PGPORT set to an empty value counts as not configured, so that row still gives the reason.
  // PGHOST=db turns the very same failure into an error.
  const Case cases[] = {
      {"no psql", notFound, {}, noInstall, "psql not installed and no PG* env configured"},
      {"no psql, wrapped",
       errorf("discover: %w", notFound),
       {{"PGPORT", ""}},
       noInstall,
       "psql not installed and no PG* env configured"},
      {"no psql but PG* configured", notFound, {{"PGHOST", "db"}}, noInstall, ""},
      {"no socket, no installation",
       noSocket,
       {},
       noInstall,
       "no local PostgreSQL server (no socket, no installation) and no PG* env configured"},
      {"no socket, but installed", noSocket, {}, installed, ""},
      {"no socket with PGDATABASE set", noSocket, {{"PGDATABASE", "x"}}, noInstall, ""},
      {"another failure", refused, {}, noInstall, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postgresAbsentReason(c.err, link::testing::lookup(c.env), c.dirs), c.want);
  }
}

TEST(Filters, SystemDatabasesAndTheIncludeList) {
  // Template0 under "PostgreSQL" and information_schema under "MySQL" match only if both name and
  // engine are lowered first. "postgres" under mariadb and "mysql" under oracle carry a system
  // name of another engine and must survive the system filter.
  const DatabaseList found{db("postgres", "postgres"),
                           db("template1", "postgres"),
                           db("app", "postgres"),
                           db("Template0", "PostgreSQL"),
                           db("mysql", "mariadb"),
                           db("sys", "mysql"),
                           db("information_schema", "MySQL"),
                           db("shop", "mariadb"),
                           db("postgres", "mariadb"),
                           db("mysql", "oracle")};
  struct Case {
    std::string name;
    bool includeSystem;
    std::vector<std::string> include;
    std::vector<std::string> want;
  };
  // The wanted names stand in the order of found, not of the include list: including shop and app
  // gives app, shop. "App" keeps nothing, because the include list, unlike the system filter,
  // compares letter case.
  const Case cases[] = {
      {"system databases dropped", false, {}, {"app", "shop", "postgres", "mysql"}},
      {"system databases kept on request",
       true,
       {},
       {"postgres", "template1", "app", "Template0", "mysql", "sys", "information_schema", "shop", "postgres",
        "mysql"}},
      {"include keeps exactly the listed", false, {"shop", "app"}, {"app", "shop"}},
      {"names compare exactly", false, {"App"}, {}},
      {"include may name a system database", true, {"sys"}, {"sys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link::Config cfg;
    cfg.IncludeSystemDBs = c.includeSystem;
    cfg.DiscoveryInclude = c.include;
    EXPECT_THAT(names(filterDiscoveredDatabases(cfg, found)), ElementsAreArray(c.want));
  }

  // Starts after the table, so the lines logged by its rows do not count towards the exact match
  // below.
  LogCapture logs;
  link::Config cfg;
  cfg.DiscoveryInclude = {"app"};
  (void)filterDiscoveredDatabases(cfg, {db("template1", "postgres"), db("shop", "mariadb"), db("app", "postgres")});
  // Exactly two lines: template1 is gone before the include list is applied and is not reported a
  // second time, and the kept app logs nothing.
  EXPECT_THAT(logs.lines(), ElementsAre("skipping system database: template1 (postgres)",
                                        "skipping database outside discovery include list: shop (mariadb)"));
}

TEST(MergeDatabaseLists, Table) {
  struct Case {
    std::string name;
    DatabaseList base, additions;
    DatabaseList want;
    int added;
  };
  // The row with two base entries also fixes the position: "a" comes back as mariadb with hour 2,
  // yet in slot 0 ahead of "b". In the row with duplicate additions the second "a" only hands over
  // its hour, so the count is 1.
  const Case cases[] = {
      {"additions appended",
       {db("a", "postgres")},
       {db("b", "mysql", 3)},
       {db("a", "postgres"), db("b", "mysql", 3)},
       1},
      {"an hour reaches an entry without one, its engine stays",
       {db("a", "postgres")},
       {db("a", "postgresql", 4)},
       {db("a", "postgres", 4)},
       0},
      {"an entry's own hour stays", {db("a", "postgres", 1)}, {db("a", "postgres", 4)}, {db("a", "postgres", 1)}, 0},
      {"a duplicate without an hour is dropped", {db("a", "postgres")}, {db("a", "mysql")}, {db("a", "postgres")}, 0},
      {"of two base entries the later wins",
       {db("a", "postgres"), db("b", "mysql"), db("a", "mariadb", 2)},
       {},
       {db("a", "mariadb", 2), db("b", "mysql")},
       0},
      {"duplicate additions are added once", {}, {db("a", "mysql"), db("a", "mysql", 5)}, {db("a", "mysql", 5)}, 1},
      {"names are case-sensitive",
       {db("a", "postgres")},
       {db("A", "postgres")},
       {db("a", "postgres"), db("A", "postgres")},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No merge gives -1, so a call that left the count unwritten would fail the rows that expect 0
    // as well.
    int added = -1;
    EXPECT_THAT(mergeDatabaseLists(c.base, c.additions, &added), ElementsAreArray(c.want));
    EXPECT_EQ(added, c.added);
  }
}

// A host made of fake clients: psql and mysql scripts in a directory of
// their own, which is the whole search path.
class FakeHost : public ::testing::Test {
 protected:
  // PATH is the only variable at the start, so neither engine counts as configured until a test
  // calls set. The default socket points into the temporary directory, away from a MySQL server
  // that may run on the test machine.
  FakeHost() {
    env_.entries = {"PATH=" + dir_.path() + "/bin"};
    env_.defaultMySQLSocket = dir_.path() + "/no.sock";
    agent_.tools = std::make_shared<ToolEnvironment>(env_);
  }
  // Appends without removing an earlier entry of the same name, so a test sets each variable once.
  // The agent holds a copy of env_ and needs a new one after each change.
  void set(const std::string& name, const std::string& value) {
    env_.entries.push_back(name + "=" + value);
    agent_.tools = std::make_shared<ToolEnvironment>(env_);
  }
  // Scripts go below bin, the one directory on PATH. A later call replaces the client for the
  // passes that follow.
  void psql(const std::string& body) { dir_.script("bin/psql", body); }
  void mysql(const std::string& body) { dir_.script("bin/mysql", body); }
  // Takes the lock itself, so a test must not hold discoveryMu when it calls this.
  std::pair<int64_t, std::string> outcome() {
    std::lock_guard lock(agent_.discoveryMu);
    return {agent_.lastDiscoveryCount, agent_.lastDiscoveryError};
  }
  // The default is an empty list and not kPostgresInstallDirs, so a PostgreSQL installed on the
  // test machine cannot turn a skip into an error.
  DatabaseList discover(std::vector<std::string> installDirs = {}) {
    return discoverDatabases(agent_, *agent_.tools, installDirs);
  }

  ToolDir dir_;
  ToolEnvironment env_;
  link::AgentClient agent_;
};

// No script is written, so psql is missing from PATH, and without MYSQL_* variables the other
// engine is not tried.
TEST_F(FakeHost, NothingInstalledIsSkippedNotAnError) {
  LogCapture logs;
  EXPECT_THAT(discover(), IsEmpty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("postgres discovery skipped: psql not installed and no PG* env configured",
                          "no databases discovered — configure PG*/MYSQL_* env vars or add databases manually in the "
                          "dashboard"));
  // The empty error text is what tells a skipped engine from a failed one; the count is 0 in both
  // cases.
  EXPECT_EQ(outcome(), std::make_pair(int64_t{0}, std::string()));
}

TEST_F(FakeHost, NoLocalServer) {
  // Fails as psql does without a server: the message goes to stderr and the exit status is 2. The
  // text has to keep both the socket name and the missing-file part, or the pass reports an error.
  psql(
      "echo 'psql: error: connection to server on socket \"/run/postgresql/.s.PGSQL.5432\" failed: No such file or "
      "directory' >&2; exit 2");
  {
    LogCapture logs;
    // This directory is never created, so nothing on the host speaks for an installation.
    EXPECT_THAT(discover({dir_.path() + "/absent"}), IsEmpty());
    EXPECT_THAT(logs.lines(), Contains("postgres discovery skipped: no local PostgreSQL server (no socket, no "
                                       "installation) and no PG* env configured"));
    EXPECT_EQ(outcome().second, "");
  }
  // An installed server whose socket is missing is a real failure.
  LogCapture logs;
  EXPECT_THAT(discover({dir_.path()}), IsEmpty());
  EXPECT_THAT(logs.lines(), Contains(StartsWith("postgres discovery failed: psql: exit status 2: ")));
  EXPECT_THAT(outcome().second, StartsWith("postgres: psql: exit status 2: psql: error: connection to server"));
}

TEST_F(FakeHost, CountsWhatTheFiltersKeepAndKeepsPostgresOnNameClashes) {
  // The blank line and the padding around template1 must vanish when the output is split: an
  // untrimmed name would miss the system filter and raise the count above 3.
  psql(R"(echo postgres; echo; echo '  template1  '; echo app; echo shared)");
  // The script answers by its arguments: the version query gets a MariaDB version, any other query
  // the list of names. "shared" is on both servers and must come back once, as a postgres entry.
  mysql(R"(case "$*" in *@@version*) echo '10.11.6-MariaDB-log';; *) printf 'mysql\nshop\nshared\nsys\n';; esac)");
  set("MYSQL_HOST", "127.0.0.1");
  {
    LogCapture logs;
    // The merge leaves seven names: postgres, template1, app, shared, mysql, shop and sys. The
    // system filter takes four of them, so three remain.
    const DatabaseList found = discover();
    EXPECT_THAT(found,
                UnorderedElementsAreArray({db("app", "postgres"), db("shared", "postgres"), db("shop", "mariadb")}));
    EXPECT_EQ(outcome(), std::make_pair(int64_t{3}, std::string()));
    EXPECT_THAT(logs.lines(), Contains("discovered 3 database(s) via native database queries"));
  }
  // The include list counts too.
  agent_.cfg.DiscoveryInclude = {"shop"};
  EXPECT_THAT(discover(), ElementsAre(db("shop", "mariadb")));
  EXPECT_EQ(outcome(), std::make_pair(int64_t{1}, std::string()));
}

TEST_F(FakeHost, OnlySystemDatabasesAreNoneDiscovered) {
  // Both clients succeed here, so the empty result comes from the filters alone and no error is
  // recorded.
  psql("echo postgres; echo template1");
  mysql(R"(case "$*" in *@@version*) echo '10.11.6-MariaDB';; *) printf 'mysql\ninformation_schema\nsys\n';; esac)");
  set("MYSQL_HOST", "127.0.0.1");
  EXPECT_THAT(discover(), IsEmpty());
  // A known 0, which the console reports as an agent that found nothing.
  EXPECT_EQ(outcome(), std::make_pair(int64_t{0}, std::string()));
  // Asked for, the system databases are what the agent protects.
  agent_.cfg.IncludeSystemDBs = true;
  // Two names from psql and three from mysql, with none in common, so the merge loses none of the
  // five.
  EXPECT_THAT(discover(), ::testing::SizeIs(5));
  EXPECT_EQ(outcome().first, 5);
}

TEST_F(FakeHost, EngineFromTheServerVersion) {
  set("MYSQL_USER", "backup");
  struct Case {
    std::string version;  // the answer to SELECT @@version; empty: the query fails
    std::string engine;
  };
  // The upper-case MARIADB row needs the version to be lowered before the search. In the last row
  // the version query fails, and the engine falls back to mysql.
  const Case cases[] = {{"10.11.6-MariaDB", "mariadb"},
                        {"10.11.19-MariaDB-0+deb12u1-log", "mariadb"},
                        {"8.0.36", "mysql"},
                        {"5.5.5-10.6.12-MARIADB", "mariadb"},
                        {"", "mysql"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string answer = c.version.empty() ? "exit 1" : "echo '" + c.version + "'";
    // The listing answers in each row, also where the version query exits with 1, so the call as a
    // whole has to succeed.
    mysql("case \"$*\" in *@@version*) " + answer + ";; *) echo inventory;; esac");
    auto list = discoverMySQLDatabases(Context::background(), *agent_.tools);
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_THAT(*list, ElementsAre(db("inventory", c.engine)));
  }
  // Now both queries fail. The version failure is swallowed, and the error that comes back is the
  // one of the listing.
  mysql("echo 'ERROR 1045 (28000): Access denied' >&2; exit 1");
  auto failed = discoverMySQLDatabases(Context::background(), *agent_.tools);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("Access denied"));
}

TEST_F(FakeHost, BothEnginesFailing) {
  set("PGHOST", "db.invalid");
  set("MYSQL_HOST", "db.invalid");
  // PGHOST, set above, makes this failure an error and not a skip; without MYSQL_HOST the mysql
  // script would not run at all.
  psql("echo 'could not translate host name' >&2; exit 2");
  mysql("echo 'Unknown server host' >&2; exit 1");
  LogCapture logs;
  EXPECT_THAT(discover(), IsEmpty());
  // The two texts are joined by a semicolon in the order the engines are asked, each behind its
  // engine's prefix.
  EXPECT_EQ(outcome(),
            std::make_pair(int64_t{0}, std::string("postgres: psql: exit status 2: could not translate host "
                                                   "name; mysql: mysql: exit status 1: Unknown server host")));
  EXPECT_THAT(logs.lines(), Contains("mysql discovery failed: mysql: exit status 1: Unknown server host"));
}

TEST_F(FakeHost, MySQLIsNotAskedWithoutItsVariables) {
  psql("echo app");
  // If it were run, this script would add a database of its own, so an unwanted call shows up in
  // the list below.
  mysql("echo should-not-be-asked");
  EXPECT_THAT(discover(), ElementsAre(db("app", "postgres")));
}

TEST_F(FakeHost, RetryUntilADatabaseShowsUp) {
  // The third run of psql finds a database.
  const std::string counter = dir_.path() + "/runs";
  // The count lives in a file because each run of psql is a new process. Runs one and two print
  // nothing, the third prints app. The closing exit 0 keeps the false test of the early runs from
  // looking like a client failure.
  psql("n=0; [ -f '" + counter + "' ] && read n < '" + counter + "'; n=$((n+1)); echo $n > '" + counter +
       "'; [ $n -ge 3 ] && echo app; exit 0");
  agent_.cfg.DiscoveryInclude = {"app"};
  // Three different lengths, so the log shows which delay belongs to which attempt.
  const Duration waits[] = {base::milliseconds(1), base::milliseconds(2), base::milliseconds(3)};
  LogCapture logs;
  EXPECT_THAT(discoverDatabasesWithRetry(agent_, waits), ElementsAre(db("app", "postgres")));
  auto lines = logs.lines();
  EXPECT_THAT(lines, Contains("discovery found no databases; retrying in 1ms (attempt 1/3)"));
  EXPECT_THAT(lines, Contains("discovery found no databases; retrying in 2ms (attempt 2/3)"));
  // Two waits lead to the third pass, which succeeds, so the third delay is not used.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("attempt 3/3"))));
}

TEST_F(FakeHost, RetryGivesUpAfterTheLastDelay) {
  // The client succeeds, but its only name is a system database, so each pass ends empty and is
  // retried.
  psql("echo postgres");
  // Two delays allow three passes, with one retry line before each of the two waits.
  const Duration waits[] = {base::milliseconds(1), base::milliseconds(1)};
  LogCapture logs;
  EXPECT_THAT(discoverDatabasesWithRetry(agent_, waits), IsEmpty());
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("discovery found no databases"); }),
            2);
  // A shutdown during a wait ends the retries at once.
  auto [ctx, cancel] = Context::background().with_cancel();
  // Cancelled before the call, so a retry that ignored the context would sit in the one-hour wait
  // below.
  cancel();
  agent_.processContext = ctx;
  const Duration longWait[] = {base::kHour};
  EXPECT_THAT(discoverDatabasesWithRetry(agent_, longWait), IsEmpty());
}

// The customer servers of scripts/test-services, with databases of this
// test's own on them (other tests share the servers, so the include list
// keeps what this test looks at).
using CustomerServers = dbclient::testing::CustomerServersTest;

TEST_F(CustomerServers, DiscoversTheSeededDatabasesAndDropsTheSystemOnes) {
  // The suffix keeps these names apart from those that other tests create on the shared servers.
  const std::string suffix = dbclient::testing::uniqueName("_");
  dbclient::testing::CustomerPgDatabase app("app" + suffix), sales("sales" + suffix);
  dbclient::testing::CustomerMariaDBDatabase shop("shop" + suffix);
  link::AgentClient a;
  a.tools = std::make_shared<ToolEnvironment>(dbclient::testing::customerServers());

  // Without an include list, databases of other tests may show up here, so the checks ask for
  // single names and not for an exact list.
  const DatabaseList all = discoverDatabases(a);
  EXPECT_THAT(all, Contains(db(app.name(), "postgres")));
  EXPECT_THAT(all, Contains(db(sales.name(), "postgres")));
  EXPECT_THAT(all, Contains(db(shop.name(), "mariadb")));
  for (const char* system :
       {"postgres", "template0", "template1", "mysql", "information_schema", "performance_schema", "sys"}) {
    EXPECT_THAT(names(all), Not(Contains(system)));
  }
  {
    // Counted after the filters: the system databases are not in it.
    std::lock_guard lock(a.discoveryMu);
    // The lock ends with this block, because the next discoverDatabases call takes the same mutex
    // to store its outcome.
    EXPECT_EQ(a.lastDiscoveryCount, static_cast<int64_t>(all.size()));
    EXPECT_EQ(a.lastDiscoveryError, "");
  }

  // The last name exists on neither server: an include entry without a match adds nothing and is
  // no error.
  a.cfg.DiscoveryInclude = {sales.name(), shop.name(), "absent" + suffix};
  EXPECT_THAT(discoverDatabases(a),
              UnorderedElementsAreArray({db(sales.name(), "postgres"), db(shop.name(), "mariadb")}));
}

TEST_F(CustomerServers, WithoutPsqlOrPGSettingsPostgresIsSkipped) {
  const std::string suffix = dbclient::testing::uniqueName("_");
  dbclient::testing::CustomerMariaDBDatabase shop("shop" + suffix);
  // Only the MariaDB client on the search path.
  ToolDir bin;
  ASSERT_EQ(::symlink("/usr/bin/mariadb", (bin.path() + "/mariadb").c_str()), 0);
  ToolEnvironment env = dbclient::testing::environmentWith(dbclient::testing::customerMariaDBVars());
  env.entries = platform::proc::env_with(std::move(env.entries), "PATH", bin.path());
  link::AgentClient a;
  a.tools = std::make_shared<ToolEnvironment>(env);
  a.cfg.DiscoveryInclude = {shop.name()};
  LogCapture logs;
  // The missing psql must not stop the pass: MariaDB is still asked and its database returned.
  EXPECT_THAT(discoverDatabases(a), ElementsAre(db(shop.name(), "mariadb")));
  EXPECT_THAT(logs.lines(), Contains("postgres discovery skipped: psql not installed and no PG* env configured"));
  std::lock_guard lock(a.discoveryMu);
  EXPECT_EQ(a.lastDiscoveryError, "");
}

TEST_F(CustomerServers, MariaDBOnASocketOfItsOwn) {
  dbclient::testing::CustomerMariaDBDatabase shop(dbclient::testing::uniqueName("shop_"));
  // Only the MariaDB client on the search path, so that nothing but MariaDB
  // is asked.
  ToolDir bin;
  ASSERT_EQ(::symlink("/usr/bin/mariadb", (bin.path() + "/mariadb").c_str()), 0);
  // MYSQL_SOCKET alone, and the socket's path given as MYSQL_HOST (which
  // the clients would otherwise read as a host name).
  for (const char* variable : {"MYSQL_SOCKET", "MYSQL_HOST"}) {
    SCOPED_TRACE(variable);
    ToolEnvironment env = dbclient::testing::environmentWith(dbclient::testing::customerMariaDBSocketVars(variable));
    env.entries = platform::proc::env_with(std::move(env.entries), "PATH", bin.path());
    // A new agent for each variable, so an outcome left by the first round cannot satisfy the
    // check in the second.
    link::AgentClient a;
    a.tools = std::make_shared<ToolEnvironment>(env);
    a.cfg.DiscoveryInclude = {shop.name()};
    EXPECT_THAT(discoverDatabases(a), ElementsAre(db(shop.name(), "mariadb")));
    std::lock_guard lock(a.discoveryMu);
    EXPECT_EQ(a.lastDiscoveryError, "");
  }
}

TEST_F(CustomerServers, NamesWithBlanksQuotesAndEqualsSigns) {
  // The name has to come back byte for byte, or it would not equal the include entry below. Its
  // blanks sit inside, since trimming the output lines would cut them at the ends.
  const std::string name = "a b'c\"d=e " + dbclient::testing::uniqueName("");
  dbclient::testing::CustomerPgDatabase pg(name);
  dbclient::testing::CustomerMariaDBDatabase my(name);
  link::AgentClient a;
  a.tools = std::make_shared<ToolEnvironment>(dbclient::testing::customerServers());
  a.cfg.DiscoveryInclude = {name};
  // One name on both servers: the PostgreSQL entry stands.
  EXPECT_THAT(discoverDatabases(a), ElementsAre(db(name, "postgres")));
}

}  // namespace
}  // namespace pellomar::agent::discovery
