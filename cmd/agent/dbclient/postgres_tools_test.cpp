#include "cmd/agent/dbclient/postgres_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::agent::dbclient {
namespace {

using ::testing::HasSubstr;
using testing::ToolDir;

// The accepted rows are integer division by 10000: 160004 gives 16, and the 23 in 100023 falls
// away to leave 10.
TEST(PostgresMajorFromServerVersionNum, Table) {
  struct Case {
    std::string text;
    int major;  // 0: an error
    std::string error;
  };
  // 100000 is the lowest number accepted and 99999 the highest refused as too old. The two huge
  // numbers fail at different steps: twenty nines do not fit an int64, so parsing fails, while
  // 9223372036854775807 parses but its major, 922337203685477, fits no int. The parse error quotes
  // the text untrimmed, hence the blanks kept around x.
  const Case cases[] = {
      {"160004", 16, ""},
      {"150018\n", 15, ""},
      {" 100000 ", 10, ""},
      {" 170002 ", 17, ""},
      {"100023", 10, ""},
      {"90624", 0, "PostgreSQL servers before release 10 are not supported (server_version_num \"90624\")"},
      {"99999", 0, "PostgreSQL servers before release 10 are not supported (server_version_num \"99999\")"},
      {"0", 0, "invalid server_version_num \"0\""},
      {"-150000", 0, "invalid server_version_num \"-150000\""},
      {"", 0, "parse server_version_num \"\": "},
      {"15.4", 0, "parse server_version_num \"15.4\": "},
      {" x ", 0, "parse server_version_num \" x \": "},
      {"16 beta", 0, "parse server_version_num \"16 beta\": "},
      {"99999999999999999999", 0, "parse server_version_num \"99999999999999999999\": "},
      {"9223372036854775807", 0, "invalid server_version_num \"9223372036854775807\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = postgresMajorFromServerVersionNum(c.text);
    // 0 can stand for an error because no accepted input yields it: the smallest major the
    // function returns is 100000 / 10000 = 10.
    if (c.major == 0) {
      ASSERT_FALSE(got.ok());
      // Only the start is compared, as the parse errors go on with the number parser's own
      // message.
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.major);
    }
  }
}

TEST(ParsePGClientMajorFromVersionOutput, Table) {
  struct Case {
    std::string text;
    int major;  // 0: an error
  };
  // The first field that reads as a major wins. In the Debian line "psql" and "(PostgreSQL)" do
  // not parse, 15.18 gives 15, and the package version behind it is not reached; the 99 on a
  // second line is passed over the same way. The digit in psql2 does not count, since the whole
  // text before the first dot must be an integer, which also rejects 17beta1.
  const Case cases[] = {
      {"psql (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)", 15},
      {"pg_dump (PostgreSQL) 16.2\n", 16},
      {"psql (PostgreSQL) 16.4", 16},
      {"pg_restore (PostgreSQL) 17", 17},
      {"psql (PostgreSQL) 9.6.24", 9},
      {"  pg_dump (PostgreSQL) 10.23\nsecond line 99", 10},
      {"psql2 (PostgreSQL) 14.1", 14},
      {"(14.1),", 14},
      {"pg_restore (PostgreSQL) 17beta1", 0},
      {"", 0},
      {"psql: command not found", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parsePGClientMajorFromVersionOutput(c.text);
    if (c.major == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), ::testing::StartsWith("no PostgreSQL major found in \""));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.major);
    }
  }
}

// The second string is either the major in decimal or the start of the error. One column is
// enough: a parse that wrongly succeeds compares its number with an error text and fails the test.
TEST(ParsePGMajor, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"16.4", "16"},
      {" 17 ", "17"},
      {"9.6.24", "9"},
      {"", "empty version string"},
      {"  ", "empty version string"},
      {"x.1", "cannot parse PG major from \"x.1\": "},
      {"16beta", "cannot parse PG major from \"16beta\": "},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parsePGMajor(text);
    if (got.ok()) {
      EXPECT_EQ(std::to_string(*got), want);
    } else {
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(want));
    }
  }
}

// Environments whose PATH and install root are the test's own directories.
struct FakeHost {
  ToolDir dir;
  ToolEnvironment env;
  FakeHost() {
    // This PATH names no system directory, so scripts run in this environment should keep to shell
    // builtins such as echo. Tests whose scripts need tr or sleep set their own PATH.
    env.entries = {"PATH=" + dir.path() + "/bin"};
    // Left empty, the root would fall back to /usr/lib/postgresql, and a client installed there
    // could change the results.
    env.postgresRoot = dir.path() + "/root";
  }
  // The version text lands between single quotes in the script, so it must not contain one itself.
  // Calling this again with the same relative path replaces the program, which some tests use to
  // make a kept answer stale.
  std::string tool(const std::string& relative, const std::string& version) {
    return dir.script(relative, "echo '" + version + "'");
  }
};

TEST(ResolvePostgresClientTool, ChoosesTheClientOfTheTargetMajor) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tools;  // relative path, version text
    int major;
    std::string want;   // relative path of the result, or empty
    std::string error;  // the error's text when want is empty
  };
  // Major 0 runs no version check, so any release on the search path will do. With a major given,
  // a mismatch on the search path ends the lookup even though root/15 holds a fitting client. The
  // versioned path gets the same check, so a 12.3 inside root/13 is refused. No row names PGHOST
  // or PGPORT, so a program found on the search path is returned as it is, not swapped for the
  // installation.
  const Case cases[] = {
      {"major 0 takes the search path", {{"bin/pg_dump", "pg_dump (PostgreSQL) 12.1"}}, 0, "bin/pg_dump", ""},
      {"search path of the right major",
       {{"bin/pg_dump", "pg_dump (PostgreSQL) 15.18 (Debian)"}, {"root/15/bin/pg_dump", "pg_dump (PostgreSQL) 15.1"}},
       15,
       "bin/pg_dump",
       ""},
      {"a wrong major on the search path is not passed over",
       {{"bin/pg_dump", "pg_dump (PostgreSQL) 16.2"}, {"root/15/bin/pg_dump", "pg_dump (PostgreSQL) 15.1"}},
       15,
       "",
       "pg_dump major mismatch: target PostgreSQL 15, client reports 16 (pg_dump (PostgreSQL) 16.2)"},
      {"install root when not on the search path",
       {{"root/14/bin/pg_dump", "pg_dump (PostgreSQL) 14.11"}},
       14,
       "root/14/bin/pg_dump",
       ""},
      {"install root of another major inside",
       {{"root/13/bin/pg_dump", "pg_dump (PostgreSQL) 12.3"}},
       13,
       "",
       "pg_dump major mismatch: target PostgreSQL 13, client reports 12 (pg_dump (PostgreSQL) 12.3)"},
      {"the versioned file is used when the search path has none, after its own check",
       {{"root/15/bin/pg_dump", "pg_dump (PostgreSQL) 15.1"}},
       15,
       "root/15/bin/pg_dump",
       ""},
      {"a versioned path that is a directory is not found",
       {{"root/15/bin/pg_dump/x", "pg_dump (PostgreSQL) 15.1"}},
       15,
       "",
       "pg_dump not found; install "},
      {"a version that cannot be read", {{"bin/pg_dump", "something else"}}, 15, "", "/bin/pg_dump version parse: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row keeps the scripts of one row out of the next row's lookup.
    FakeHost host;
    for (const auto& [rel, version] : c.tools) host.tool(rel, version);
    auto got = resolvePostgresClientTool(Context::background(), host.env, "pg_dump", c.major);
    if (!c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, host.dir.path() + "/" + c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // A substring is enough because the version parse error begins with the full path of the
      // tool, which differs from run to run.
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

// A PATH client that prints the release of the versioned installation is
// run as that installation, but only where nothing is left for a
// dispatcher to choose.
TEST(ResolvePostgresClientTool, RunsTheInstallationThePathClientStandsFor) {
  struct Case {
    std::string name;
    std::vector<std::string> connection;  // PG* settings beside PATH
    std::string installed;                // version text of root/15/bin/psql
    std::string want;                     // relative path of the result
  };
  // The installation replaces the PATH program only when PGHOST and PGPORT are both set and the
  // first version lines are equal. 15.2 beside 15.18 has the right major but another line, so the
  // PATH program stays.
  const Case cases[] = {
      {"same release, server named",
       {"PGHOST=db.example", "PGPORT=5433"},
       "psql (PostgreSQL) 15.18",
       "root/15/bin/psql"},
      {"same release, no port", {"PGHOST=db.example"}, "psql (PostgreSQL) 15.18", "bin/psql"},
      {"same release, no host", {"PGPORT=5433"}, "psql (PostgreSQL) 15.18", "bin/psql"},
      {"another release of the major", {"PGHOST=db.example", "PGPORT=5433"}, "psql (PostgreSQL) 15.2", "bin/psql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    for (const auto& e : c.connection) host.env.entries.push_back(e);
    host.tool("bin/psql", "psql (PostgreSQL) 15.18");
    host.tool("root/15/bin/psql", c.installed);
    std::string version;
    auto got = resolvePostgresClientTool(Context::background(), host.env, "psql", 15, &version);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, host.dir.path() + "/" + c.want);
    // The reported line is the PATH program's in each row. In the last one it must be 15.18, not
    // the 15.2 of the installation that was probed and turned down.
    EXPECT_EQ(version, "psql (PostgreSQL) 15.18");
  }
}

// A run that names no major uses a stand-in found earlier in the process,
// until the PATH program changes.
TEST(ResolvePostgresClientTool, AnyMajorTakesTheStandInFoundBefore) {
  FakeHost host;
  host.env.entries.push_back("PGHOST=db.example");
  host.env.entries.push_back("PGPORT=5433");
  const std::string onPath = host.tool("bin/psql", "psql (PostgreSQL) 15.18");
  const std::string installed = host.tool("root/15/bin/psql", "psql (PostgreSQL) 15.18");
  auto before = resolvePostgresClientTool(Context::background(), host.env, "psql", 0);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(*before, onPath);
  ASSERT_TRUE(resolvePostgresClientTool(Context::background(), host.env, "psql", 15).ok());
  auto after = resolvePostgresClientTool(Context::background(), host.env, "psql", 0);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, installed);

  host.tool("bin/psql", "psql (PostgreSQL) 16.4 from another package");
  auto replaced = resolvePostgresClientTool(Context::background(), host.env, "psql", 0);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(*replaced, onPath);
}

TEST(ResolvePostgresClientTool, NothingInstalled) {
  FakeHost host;
  auto any = resolvePostgresClientTool(Context::background(), host.env, "psql", 0);
  ASSERT_FALSE(any.ok());
  // Without a major the lookup's own error comes back unchanged, so callers can test for
  // ErrExecutableNotFound. With a major the install hint below takes its place.
  EXPECT_TRUE(is(any.error(), ErrExecutableNotFound));

  auto major = resolvePostgresClientTool(Context::background(), host.env, "psql", 15);
  ASSERT_FALSE(major.ok());
  EXPECT_EQ(major.error().message(),
            "psql not found; install " + host.env.postgresRoot + "/15/bin/psql or put matching client on PATH");

  // A file without an execute bit is no client.
  const std::string plain = host.tool("root/15/bin/psql", "psql (PostgreSQL) 15.1");
  ::chmod(plain.c_str(), 0644);
  EXPECT_FALSE(resolvePostgresClientTool(Context::background(), host.env, "psql", 15).ok());
}

TEST(ResolvePostgresClientTool, LogsTheClientTakenFromThePath) {
  FakeHost host;
  const std::string path = host.tool("bin/psql", "psql (PostgreSQL) 15.18");
  // The capture has to exist before the lookup, since the line is written during the call.
  platform::base::testing::LogCapture logs;
  ASSERT_TRUE(resolvePostgresClientTool(Context::background(), host.env, "psql", 15).ok());
  EXPECT_THAT(logs.lines(), ::testing::Contains("restore-verify: using PATH PostgreSQL psql=" + path +
                                                " version=psql (PostgreSQL) 15.18"));
}

TEST(LogPostgresClientTools, OneLinePerTool) {
  FakeHost host;
  const std::string psql = host.tool("bin/psql", "psql (PostgreSQL) 15.18");
  // The tools are resolved one by one: psql comes from the search path and pg_restore from the
  // install root. The second output line, "more", must not reach the log.
  const std::string restore = host.tool("root/15/bin/pg_restore", "pg_restore (PostgreSQL) 15.2\nmore");
  platform::base::testing::LogCapture logs;
  logPostgresClientTools(Context::background(), host.env, 15);
  EXPECT_THAT(logs.lines(), ::testing::Contains("restore-verify: PostgreSQL client psql=" + psql +
                                                " version=psql (PostgreSQL) 15.18"));
  EXPECT_THAT(logs.lines(), ::testing::Contains("restore-verify: PostgreSQL client pg_restore=" + restore +
                                                " version=pg_restore (PostgreSQL) 15.2"));
  // For major 16 the psql on the search path reports 15, so the log gets an unresolved line with
  // the reason instead of a version, and the function still returns normally.
  logPostgresClientTools(Context::background(), host.env, 16);
  EXPECT_THAT(logs.lines(),
              ::testing::Contains(::testing::StartsWith(
                  "restore-verify: PostgreSQL client psql unresolved for major 16: psql major mismatch: ")));
}

TEST(PostgresToolVersion, OutputAndFailures) {
  ToolDir dir;
  ToolEnvironment env;
  env.entries = {"PATH=/usr/bin:/bin"};
  // Shows the order of the joined output, standard output before standard error, and that the
  // leading blanks are trimmed.
  const std::string both = dir.script("both", "echo '  pg_dump (PostgreSQL) 15.1'; echo 'second line' >&2");
  auto v = postgresToolVersion(Context::background(), env, both);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, "pg_dump (PostgreSQL) 15.1\nsecond line");

  // printf pads a zero to 300 digits and tr turns them into x. With the 22 bytes from standard
  // error that makes 322 after trimming, so the cut keeps 178 x and the whole complaint.
  const std::string failing =
      dir.script("failing", "printf '%0300d' 0 | tr 0 x; echo ' tail of the complaint' >&2; exit 3");
  auto f = postgresToolVersion(Context::background(), env, failing);
  ASSERT_FALSE(f.ok());
  const std::string& msg = f.error().message();
  EXPECT_THAT(msg, ::testing::StartsWith(failing + " --version: exit status 3: ..."));
  EXPECT_THAT(msg, ::testing::EndsWith("tail of the complaint"));
  // The output is cut to its last 200 bytes behind "...".
  EXPECT_EQ(msg.size(), (failing + " --version: exit status 3: ...").size() + 200);

  // A path that cannot be stamped skips the kept answers, and the attempt to run it gives the
  // error.
  auto missing = postgresToolVersion(Context::background(), env, dir.path() + "/absent");
  EXPECT_FALSE(missing.ok());
}

TEST(PostgresToolVersion, AnAnswerIsAskedOnceUntilTheProgramOrTheInstallationsChange) {
  ToolDir dir;
  ToolEnvironment env;
  env.entries = {"PATH=/usr/bin:/bin"};
  env.postgresRoot = dir.path() + "/root";
  std::filesystem::create_directories(env.postgresRoot);
  // The run log lies beside the install root, not in it: a file created inside the root would
  // change the directory's stamp and force another run.
  const std::string runs = dir.path() + "/runs";
  // Each start appends one x to the log, so counting them tells real runs from kept answers.
  const std::string tool = dir.script("pg_dump", "echo x >> " + runs + "; echo 'pg_dump (PostgreSQL) 15.1'");
  auto ask = [&] {
    auto v = postgresToolVersion(Context::background(), env, tool);
    EXPECT_TRUE(v.ok() && *v == "pg_dump (PostgreSQL) 15.1") << (v.ok() ? *v : v.error().message());
  };
  auto runCount = [&] {
    const std::string text = pellomar::test::slurp(runs);
    return std::count(text.begin(), text.end(), 'x');
  };
  ask();
  ask();
  EXPECT_EQ(runCount(), 1);

  // Another environment may make a wrapper choose another version.
  ToolEnvironment other = env;
  // The child environment is part of the key, so the added setting misses the kept answer and
  // starts the program again.
  other.entries.push_back("PGCLUSTER=16/main");
  ASSERT_TRUE(postgresToolVersion(Context::background(), other, tool).ok());
  EXPECT_EQ(runCount(), 2);

  // A new versioned installation, then a replaced program.
  std::filesystem::create_directories(env.postgresRoot + "/16");
  // Creating root/16 changed the root directory's times, and with them its stamp, though the
  // program itself is the same.
  ask();
  EXPECT_EQ(runCount(), 3);
  // The trailing "true" changes nothing in the output but makes the file longer, so the stamp
  // differs even if both writes carry the same time. The two calls after it add one run between
  // them.
  dir.script("pg_dump", "echo x >> " + runs + "; echo 'pg_dump (PostgreSQL) 15.1'; true");
  ask();
  ask();
  EXPECT_EQ(runCount(), 4);
}

TEST(PostgresToolVersion, AHangingToolIsStoppedByTheContext) {
  ToolDir dir;
  ToolEnvironment env;
  env.entries = {"PATH=/usr/bin:/bin"};
  // With exec the sleep takes the shell's place, so stopping the process stops the sleep and
  // leaves no child behind.
  const std::string hanging = dir.script("hanging", "exec sleep 600");
  auto [ctx, cancel] = Context::background().with_cancel();
  // Cancelled before the call, so the error must be ErrCanceled and not that of the probe's own 10
  // s limit, which is derived from this context.
  cancel();
  auto v = postgresToolVersion(ctx, env, hanging);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(is(v.error(), platform::base::ErrCanceled)) << v.error().message();
}

}  // namespace
}  // namespace pellomar::agent::dbclient
