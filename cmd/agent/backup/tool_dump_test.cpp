/*
 * Runs executeToolBackup against live PostgreSQL and MariaDB servers and checks the file, the
 * report and the row counts that come out. The round trips seed a database, dump it, restore the
 * dump into a new one and compare one check string from both sides. The failure cases mostly put
 * shell scripts in place of the dump programs by changing the tools' environment, then look for
 * leftover files and the expected message. Agent carries that environment, the compression and the
 * dedup setting into the call.
 */
#include "cmd/agent/backup/tool_dump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "cmd/agent/backup/dump_file.hpp"
#include "cmd/agent/dbclient/dbclient_testing.hpp"
#include "cmd/agent/dbclient/postgres_tools.hpp"
#include "cmd/agent/dbclient/query.hpp"
#include "cmd/agent/link/console_config.hpp"
#include "cmd/agent/rowcount/dump_reader.hpp"
#include "cmd/agent/workdir/temp_dir.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/io/io.hpp"
#include "internal/platform/proc/proc.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::backup {
namespace {

using dbclient::ToolEnvironment;
using dbclient::testing::CustomerMariaDBDatabase;
using dbclient::testing::CustomerPgDatabase;
using dbclient::testing::mariadbOrFail;
using dbclient::testing::psqlOrFail;
using dbclient::testing::runTool;
using dbclient::testing::ToolDir;
using dbclient::testing::uniqueName;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace proc = platform::proc;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask 07777
// keeps the setuid, setgid and sticky bits, so these would fail a comparison with 0600 too. A path
// that cannot be read gives 0, which no test here expects.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The agent as the dumps see it: its tools' environment (the work
// directory below `tmpdir`), the console's compression and dedup.
struct Agent {
  // Without a compression the config store keeps its default, and the ".dump.zst" names in the
  // PostgreSQL cases rely on that. Passing "none" is different: it applies a setting that turns
  // compression off.
  explicit Agent(ToolEnvironment env, std::optional<std::string> compression = std::nullopt, bool dedup = false) {
    a.tools = std::make_shared<const ToolEnvironment>(std::move(env));
    a.consoleConfig = std::make_shared<link::consoleConfigStore>();
    if (compression) {
      link::consoleConfig c;
      c.compression = *compression;
      a.consoleConfig->apply(c);
    }
    a.cfg.Dedup = dedup;
  }
  link::AgentClient a;
};

// Works on its own copy, so the caller's environment keeps its TMPDIR. The tests work out the
// expected directory from the returned environment, the same one the agent gets.
ToolEnvironment withTmpdir(ToolEnvironment env, const std::string& dir) {
  env.entries = proc::env_with(std::move(env.entries), "TMPDIR", dir);
  return env;
}

class ToolDumpTest : public dbclient::testing::CustomerServersTest {
 protected:
  // The framework builds a new fixture for each test, so fixed file names such as out.dump in one
  // test cannot meet those of another.
  link::testing::ScratchDir tmp_;
};

// The notes hold a tab, a semicolon, a parenthesis and quotes, which a careless reader of the dump
// could take for syntax. "Line Items" needs quoting for its blank and capitals and sits outside
// the public schema. The empty table has to show up with count 0, not be left out.
constexpr const char* kPgSeed =
    "CREATE TABLE orders (id int PRIMARY KEY, note text);"
    "INSERT INTO orders SELECT g, 'note ' || g || E'\\t; (it''s)' FROM generate_series(1, 1234) g;"
    "CREATE SCHEMA sales;"
    "CREATE TABLE sales.\"Line Items\" (id int, qty int);"
    "INSERT INTO sales.\"Line Items\" SELECT g, g * 2 FROM generate_series(1, 57) g;"
    "CREATE TABLE empty_table (x int);";

// Counts alone would not notice damaged text, so the last part is a digest of all notes. ORDER BY
// id fixes their order, which a restore need not keep in storage.
constexpr const char* kPgCheck =
    "SELECT (SELECT count(*) FROM orders) || ',' || (SELECT count(*) FROM sales.\"Line Items\") || ',' || "
    "(SELECT count(*) FROM empty_table) || ',' || (SELECT md5(string_agg(note, '|' ORDER BY id)) FROM orders)";

TEST_F(ToolDumpTest, PostgresCustomAndPlainDumpsRestoreIntoFreshDatabases) {
  const ToolEnvironment env = withTmpdir(dbclient::testing::customerPostgres(), tmp_.path());
  struct Case {
    const char* what;
    bool dedup;
    std::string name;
    std::string ext;
    std::string log;
  } cases[] = {
      {"custom archive", false, uniqueName("t_dump_custom_"), ".dump.zst", "backup via pg_dump custom: "},
      {"plain SQL with dedup", true, uniqueName("t_dump_plain_"), ".sql", "backup via pg_dump plain: "},
      // The name reaches pg_dump only as a name.
      {"a name holding settings and quotes", false, "x=y host=evil a'b\\c " + uniqueName(""), ".dump.zst",
       "backup via pg_dump custom: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CustomerPgDatabase src(c.name);
    psqlOrFail(env, c.name, kPgSeed);
    const std::string want = psqlOrFail(env, c.name, kPgCheck);
    // Stops the case when the seed did not load as planned. Otherwise a source and a restored
    // database that are both wrong could still agree at the end.
    ASSERT_THAT(want, StartsWith("1234,57,0,"));

    Agent agent(env, std::nullopt, c.dedup);
    platform::base::testing::LogCapture logs;
    backupExecutionResult r;
    // No path given: a new name in the work directory.
    Status st = executeToolBackup(agent.a, Context::background(), {c.name, "postgresql", std::nullopt}, "", r);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.EngineUsed, "pg_dump");
    EXPECT_THAT(r.EngineVersion, StartsWith("pg_dump (PostgreSQL) "));
    const std::string dir = workdir::userTempDir(env.lookup());
    EXPECT_THAT(r.Path, StartsWith(dir + "/pellomar-backup-" + dumpFileNamePart(c.name) + "-"));
    EXPECT_THAT(r.Path, EndsWith(c.ext));
    // The directory is closed to other users as well as the file, so they can neither list the
    // dumps nor open them.
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(r.Path), 0600u);
    struct stat st2 {};
    ASSERT_EQ(::stat(r.Path.c_str(), &st2), 0);
    EXPECT_EQ(r.Size, st2.st_size);
    bool logged = false;
    for (const auto& l : logs.lines()) logged = logged || l.starts_with(c.log + r.Path);
    EXPECT_TRUE(logged);

    auto m = r.RowCounts;
    ASSERT_TRUE(m.has_value());
    // Needed beside the single counts: operator[] adds a missing key with value 0, so the
    // empty_table line alone would also pass if that table had been left out of the manifest.
    EXPECT_EQ(m->TableCount, 3);
    EXPECT_EQ(m->RowCounts[wire::postgresTableKey("public", "orders")], 1234);
    EXPECT_EQ(m->RowCounts[wire::postgresTableKey("sales", "Line Items")], 57);
    EXPECT_EQ(m->RowCounts[wire::postgresTableKey("public", "empty_table")], 0);

    CustomerPgDatabase restored(uniqueName("t_restored_"));
    const std::string target = dbclient::postgresDatabaseConninfo(restored.name());
    std::string restoreFrom = r.Path;
    // pg_restore cannot read through the agent's outer zstd layer, so the archive is first
    // unpacked into a second file. The plain SQL of the dedup case goes to psql as it is.
    if (!c.dedup) {
      // The agent compressed pg_dump's uncompressed archive as a whole.
      auto f = rowcount::detectPostgresDumpFormat(r.Path);
      ASSERT_TRUE(f.ok()) << f.error().message();
      ASSERT_EQ(*f, rowcount::postgresDumpCustomZstd);
      auto archive = rowcount::openPostgresArchiveReader(r.Path, *f);
      ASSERT_TRUE(archive.ok()) << archive.error().message();
      restoreFrom = tmp_.path() + "/unpacked.dump";
      // The limit is 256 << 20 bytes, or 256 MiB, far above what these small tables need.
      auto bytes = platform::io::read_all(**archive, size_t{256} << 20);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      ASSERT_TRUE(platform::fs::write_file_atomic(restoreFrom, *bytes, 0600).ok());
      // The listing starts with the archive's header. Its compression line reads "0" or "none"
      // depending on the program's version, and either one shows that --compress=0 reached
      // pg_dump.
      auto listed = runTool(env, {"pg_restore", "--list", restoreFrom});
      ASSERT_TRUE(listed.ok()) << listed.error().message();
      EXPECT_THAT(*listed, ::testing::ContainsRegex("Compression: (0|none)\n"));
    }
    // Without ON_ERROR_STOP psql goes on after a failed statement and still exits with 0. -X keeps
    // a psqlrc on the host from changing the run. --exit-on-error makes pg_restore stop at the
    // first failure in the same way.
    auto rs = c.dedup ? runTool(env, {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "--dbname", target, "-f", r.Path})
                      : runTool(env, {"pg_restore", "--exit-on-error", "--no-owner", "--dbname", target, restoreFrom});
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    ::unlink(restoreFrom.c_str());
    EXPECT_EQ(psqlOrFail(env, restored.name(), kPgCheck), want);
    ::unlink(r.Path.c_str());
  }
}

// Fake PostgreSQL programs for the customer server: psql stays the real
// one; the others are found only under the injected root for the server's
// major, where a test puts its fakes (or wrappers of the real programs).
struct FakePostgresTools {
  // The server is asked through the unchanged environment, because the fakes have to lie in the
  // directory named after its major. A constructor cannot use the ASSERT macros, which return from
  // the function, so a failure leaves major at 0 and the tests stop at their own ASSERT_GT.
  FakePostgresTools() {
    Agent probe(base);
    auto m = postgresServerMajor(probe.a, Context::background());
    EXPECT_TRUE(m.ok()) << m.error().message();
    major = m.ok() ? *m : 0;
    auto realPsql = dbclient::lookPath(base, "psql");
    EXPECT_TRUE(realPsql.ok());
    // env() narrows PATH to this directory, yet the version query before each dump needs a working
    // psql. The wrapper passes its arguments on unchanged to the real one, named by the path found
    // in the base environment.
    if (realPsql.ok()) tools.script("bin/psql", "exec " + *realPsql + " \"$@\"");
  }
  // "root/<major>/bin/<program>", for ToolDir::script.
  std::string fake(const std::string& program) const { return "root/" + std::to_string(major) + "/bin/" + program; }
  // Nothing but the test's programs on the search path: the host's own
  // pg_dump must not be found there.
  ToolEnvironment env() const {
    ToolEnvironment e = base;
    e.entries = proc::env_with(std::move(e.entries), "PATH", tools.path() + "/bin");
    e.postgresRoot = tools.path() + "/root";
    return e;
  }

  const ToolEnvironment base = dbclient::testing::customerPostgres();
  int major = 0;
  ToolDir tools;
};

TEST_F(ToolDumpTest, PostgresFailuresLeaveNoFile) {
  FakePostgresTools pgTools;
  ASSERT_GT(pgTools.major, 0);
  const int major = pgTools.major;
  CustomerPgDatabase db(uniqueName("t_dump_fail_"));
  const ToolDir& tools = pgTools.tools;
  const std::string fake = pgTools.fake("pg_dump");
  // Answers the version query and exits; whatever is appended plays the dump. With nothing
  // appended the script ends with status 0 and no output, which is the "nothing written" case.
  const std::string version = "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) %s'; exit 0; fi\n";
  // The sixty detail lines come to 1850 bytes, far over the 400 that are quoted, so the message
  // has to be cut. The different last line shows that the end is what was kept.
  const std::string noise =
      "i=0; while [ $i -lt 60 ]; do echo \"pg_dump: error: detail line $i\" >&2; "
      "i=$((i+1)); done; echo 'pg_dump: error: the last word' >&2; exit 1";
  struct Case {
    const char* what;
    std::string script;  // the fake pg_dump; empty: none
    std::vector<std::pair<std::string, std::string>> vars;
    std::string message;  // the whole error, or its start when `prefix`
    bool prefix;
    std::string version;
  } cases[] = {
      {"another major under the root",
       strf(version, "11.22"),
       {},
       strf("pg_dump major mismatch: target PostgreSQL %d, client reports 11 (pg_dump (PostgreSQL) 11.22)", major),
       false,
       "unknown"},
      {"nothing written",
       strf(version, std::to_string(major) + ".1"),
       {},
       "pg_dump output empty",
       false,
       strf("pg_dump (PostgreSQL) %d.1", major)},
      {"a failing run",
       strf(version, std::to_string(major) + ".1") + noise,
       {},
       "pg_dump custom: exit status 1: ...",
       true,
       strf("pg_dump (PostgreSQL) %d.1", major)},
      {"no server to ask", "", {{"PGPORT", "1"}}, "postgres client precheck: psql: exit status 2: ", true, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tools are shared by all rows, so a row with an empty script still finds the fake of the
    // row before it. That does no harm: with PGPORT set to 1 the server query fails before pg_dump
    // is looked up.
    if (!c.script.empty()) tools.script(fake, c.script);
    ToolEnvironment env = pgTools.env();
    for (const auto& [k, v] : c.vars) env.entries = proc::env_with(std::move(env.entries), k, v);
    Agent agent(env);
    const std::string path = tmp_.path() + "/out.dump";
    backupExecutionResult r;
    platform::base::testing::LogCapture logs;
    Status st = executeToolBackup(agent.a, Context::background(), {db.name(), "postgres", std::nullopt}, path, r);
    ASSERT_FALSE(st.ok());
    if (c.prefix) {
      EXPECT_THAT(st.error().message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(st.error().message(), c.message);
    }
    EXPECT_EQ(r.EngineUsed, "pg_dump");
    // The version is known only once a client has been accepted. The wrong major and the
    // unreachable server therefore report "unknown", while the two failures during the dump name
    // the fake's version.
    EXPECT_EQ(r.EngineVersion, c.version);
    EXPECT_EQ(r.Size, 0);
    EXPECT_EQ(r.Path, "");
    EXPECT_FALSE(exists(path));
    if (std::string(c.what) == "a failing run") {
      // The quoted output is its end, 400 bytes behind "...".
      const std::string& msg = st.error().message();
      EXPECT_THAT(msg, EndsWith("pg_dump: error: the last word"));
      // Three is the length of the "..." mark. The text before it, "pg_dump custom: exit status 1:
      // ", holds no dots, so the first match is the mark and exactly 400 bytes must follow.
      EXPECT_EQ(msg.size() - msg.find("...") - 3, 400u);
    }
  }
}

TEST_F(ToolDumpTest, AnArchiveThatCannotBeReadIsStillADumpWithoutCounts) {
  // The counts of a custom archive are read from the archive as it streams
  // from pg_dump. A reading that gives up at once must neither stall the
  // dump nor fail it, and no counts are kept.
  FakePostgresTools pgTools;
  ASSERT_GT(pgTools.major, 0);
  CustomerPgDatabase db(uniqueName("t_dump_garbage_"));
  // Writes 4194304 bytes, or 4 MiB, of the letter x. That is much more than a pipe usually holds,
  // so a scanner that stopped taking data without letting the rest pass would block the dump. The
  // programs are named by full path because PATH holds only the test's own directory.
  pgTools.tools.script(pgTools.fake("pg_dump"),
                       strf("if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) %d.1'; exit 0; fi\n"
                            "/usr/bin/head -c 4194304 /dev/zero | /usr/bin/tr '\\0' x",
                            pgTools.major));
  Agent agent(pgTools.env());
  const std::string path = tmp_.path() + "/garbage.dump";
  backupExecutionResult r;
  platform::base::testing::LogCapture logs;
  Status st = executeToolBackup(agent.a, Context::background(), {db.name(), "postgres", std::nullopt}, path, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // Compared with the file on disk and not with 4194304, because the stored file is compressed.
  EXPECT_EQ(r.Size, sb.st_size);
  EXPECT_EQ(r.Path, path);
  EXPECT_FALSE(r.RowCounts.has_value());
  bool logged = false;
  for (const auto& l : logs.lines()) {
    logged = logged || l.find("backup row-count manifest from custom dump unavailable for " + db.name() +
                              ": not a PostgreSQL custom archive") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ToolDumpTest, TheCountsOfAnArchiveNeedNoSecondProgram) {
  // Where the agent finds pg_dump but no pg_restore, the archive's counts
  // are still taken from the stream; nothing else reads the dump.
  FakePostgresTools pgTools;
  ASSERT_GT(pgTools.major, 0);
  auto realPgDump = dbclient::lookPath(pgTools.base, "pg_dump");
  ASSERT_TRUE(realPgDump.ok());
  // Only pg_dump is placed under the root, as a wrapper of the real program. A lookup of
  // pg_restore finds nothing there and nothing on PATH.
  pgTools.tools.script(pgTools.fake("pg_dump"), "exec " + *realPgDump + " \"$@\"");
  CustomerPgDatabase db(uniqueName("t_dump_counts_"));
  // The three values of `lines` are a line break inside text, the two characters \. and a carriage
  // return with a line feed. COPY data is split by lines and ended by a line holding \. alone, so
  // a reader that confuses the escaped values with these marks would not arrive at 3.
  psqlOrFail(pgTools.base, db.name(),
             std::string(kPgSeed) +
                 "CREATE TABLE lines (t text); INSERT INTO lines VALUES (E'a\\nb'), (E'\\\\.'), (E'\\r\\n');");
  Agent agent(pgTools.env());
  const std::string path = tmp_.path() + "/counted.dump.zst";
  backupExecutionResult r;
  Status st = executeToolBackup(agent.a, Context::background(), {db.name(), "postgres", std::nullopt}, path, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto m = r.RowCounts;
  ASSERT_TRUE(m.has_value());
  // Compares the whole map, so a table counted under a wrong or additional key fails as well.
  EXPECT_EQ(m->RowCounts, (std::map<std::string, int64_t>{{wire::postgresTableKey("public", "orders"), 1234},
                                                          {wire::postgresTableKey("sales", "Line Items"), 57},
                                                          {wire::postgresTableKey("public", "empty_table"), 0},
                                                          {wire::postgresTableKey("public", "lines"), 3}}));
  EXPECT_EQ(m->TableCount, 4);
  ::unlink(path.c_str());
}

// seq_1_to_2000 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to 2000.
// Each name holds a quote, a semicolon, "(x)," and a backslash, which look like the end of a
// string, statement or row to a scanner that does not follow the quoting.
constexpr const char* kMariaSeed =
    "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(100));"
    "INSERT INTO items SELECT seq, CONCAT('item ', seq, ' it''s; (x), \\\\ done') FROM seq_1_to_2000;"
    "CREATE TABLE `odd name` (a INT);"
    "INSERT INTO `odd name` VALUES (1), (2), (3);"
    "CREATE TABLE nothing (a INT);";

// The same check as for PostgreSQL: three counts, then a digest of the names in id order, so that
// changed text shows even when the counts agree.
constexpr const char* kMariaCheck =
    "SELECT CONCAT((SELECT COUNT(*) FROM items), ',', (SELECT COUNT(*) FROM `odd name`), ',', "
    "(SELECT COUNT(*) FROM nothing), ',', (SELECT MD5(GROUP_CONCAT(name ORDER BY id SEPARATOR '|')) FROM items))";

TEST_F(ToolDumpTest, MariaDBDumpsInEveryCompressionRestore) {
  const ToolEnvironment env = withTmpdir(dbclient::testing::customerMariaDB(), tmp_.path());
  struct Case {
    std::string compression;
    std::string ext;
    std::vector<std::string> test;        // checks the file's stream ($1)
    std::vector<std::string> decompress;  // writes the SQL of $1
  } cases[] = {
      {"zstd", ".sql.zst", {"zstd", "-q", "-t"}, {"zstd", "-q", "-d", "-c"}},
      {"gzip", ".sql.gz", {"gzip", "-t"}, {"gzip", "-d", "-c"}},
      {"none", ".sql", {}, {"cat"}},
  };
  const std::string host = env.value("MYSQL_HOST"), port = env.value("MYSQL_PORT"), user = env.value("MYSQL_USER");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compression);
    CustomerMariaDBDatabase src(uniqueName("t_dump_"));
    mariadbOrFail(env, src.name(), kMariaSeed);
    const std::string want = mariadbOrFail(env, src.name(), kMariaCheck);
    ASSERT_THAT(want, StartsWith("2000,3,0,"));

    Agent agent(env, c.compression);
    backupExecutionResult r;
    platform::base::testing::LogCapture logs;
    Status st = executeToolBackup(agent.a, Context::background(), {src.name(), "mariadb", std::nullopt}, "", r);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.EngineUsed, "mariadb-dump");
    EXPECT_THAT(r.EngineVersion, HasSubstr("MariaDB"));
    const std::string dir = workdir::userTempDir(env.lookup());
    EXPECT_THAT(r.Path, StartsWith(dir + "/pellomar-backup-" + dumpFileNamePart(src.name()) + "-"));
    EXPECT_THAT(r.Path, EndsWith(c.ext));
    EXPECT_EQ(modeOf(r.Path), 0600u);
    // A successful dump has been renamed, so the temporary name must be gone as well.
    EXPECT_FALSE(exists(r.Path + ".tmp"));
    // The compression program's own test mode reads the stream to its end and fails on a truncated
    // one. Uncompressed SQL has no such check, so its list is empty.
    if (!c.test.empty()) {
      auto argv = c.test;
      argv.push_back(r.Path);
      auto t = runTool(env, argv);
      EXPECT_TRUE(t.ok()) << t.error().message();
    }

    auto m = r.RowCounts;
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->TableCount, 3);
    // The keys here are bare table names, without the schema part that the PostgreSQL keys carry.
    EXPECT_EQ(m->RowCounts["items"], 2000);
    EXPECT_EQ(m->RowCounts["odd name"], 3);
    EXPECT_EQ(m->RowCounts["nothing"], 0);

    CustomerMariaDBDatabase restored(uniqueName("t_restored_"));
    // The file and the database reach the shell as arguments, never as
    // part of its script.
    std::string pipeline;
    for (const auto& w : c.decompress) pipeline += w + " ";
    // The "sh" after the script becomes $0, so the file is $1, and host, port, user and database
    // are $2 to $5. Only the fixed words of the table become part of the script.
    auto rs = runTool(env, {"sh", "-c", pipeline + "\"$1\" | mariadb --host \"$2\" --port \"$3\" --user \"$4\" \"$5\"",
                            "sh", r.Path, host, port, user, restored.name()});
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    // A shell pipeline gives the exit status of its last command, so a decompressor that stops
    // early is not seen above. It shows here, as missing or different rows.
    EXPECT_EQ(mariadbOrFail(env, restored.name(), kMariaCheck), want);
    ::unlink(r.Path.c_str());
  }
}

TEST_F(ToolDumpTest, MariaDBOnASocketOfItsOwn) {
  // Seeding, restoring and checking go through these settings, so the dump is the only step that
  // depends on the socket.
  const ToolEnvironment tcp = dbclient::testing::customerMariaDB();
  CustomerMariaDBDatabase src(uniqueName("t_sock_"));
  mariadbOrFail(tcp, src.name(), kMariaSeed);
  const std::string want = mariadbOrFail(tcp, src.name(), kMariaCheck);
  // MYSQL_SOCKET alone, and the socket's path given as MYSQL_HOST (which
  // the dump program would otherwise read as a host name).
  for (const char* variable : {"MYSQL_SOCKET", "MYSQL_HOST"}) {
    SCOPED_TRACE(variable);
    const ToolEnvironment env = withTmpdir(
        dbclient::testing::environmentWith(dbclient::testing::customerMariaDBSocketVars(variable)), tmp_.path());
    // Without compression the dump is plain SQL, and the restore below can feed it to the client
    // with a simple redirect.
    Agent agent(env, "none");
    backupExecutionResult r;
    platform::base::testing::LogCapture logs;
    Status st = executeToolBackup(agent.a, Context::background(), {src.name(), "mariadb", std::nullopt}, "", r);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.EngineUsed, "mariadb-dump");
    auto m = r.RowCounts;
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->RowCounts["items"], 2000);

    // The dump restores to the same data (through the plain TCP settings).
    CustomerMariaDBDatabase restored(uniqueName("t_sock_restored_"));
    auto rs =
        runTool(tcp, {"sh", "-c", "mariadb --host \"$2\" --port \"$3\" --user \"$4\" \"$5\" < \"$1\"", "sh", r.Path,
                      tcp.value("MYSQL_HOST"), tcp.value("MYSQL_PORT"), tcp.value("MYSQL_USER"), restored.name()});
    ASSERT_TRUE(rs.ok()) << rs.error().message();
    EXPECT_EQ(mariadbOrFail(tcp, restored.name(), kMariaCheck), want);
    ::unlink(r.Path.c_str());
  }
}

TEST_F(ToolDumpTest, MariaDBNamesStayNamesAndFailuresLeaveNoFile) {
  const ToolEnvironment env = dbclient::testing::customerMariaDB();
  // A database whose name reads like an option of the dump program.
  const std::string planted = tmp_.path() + "/planted";
  // --result-file is a real option of the dump program. Were the name read as one, the output
  // would land in `planted`, so that file's existence tells the two readings apart.
  CustomerMariaDBDatabase odd("--result-file=" + planted);
  mariadbOrFail(env, odd.name(), "CREATE TABLE t (a INT); INSERT INTO t VALUES (7);");
  {
    Agent agent(env, "none");
    const std::string path = tmp_.path() + "/odd.sql";
    backupExecutionResult r;
    platform::base::testing::LogCapture logs;
    Status st = executeToolBackup(agent.a, Context::background(), {odd.name(), "mysql", std::nullopt}, path, r);
    // Checked before the status, because a misread name could also fail the dump, and this message
    // names the cause.
    ASSERT_FALSE(exists(planted)) << "the name was read as an option";
    // "mysql" names mysqldump, which the MariaDB client package provides.
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.EngineUsed, "mysqldump");
    auto m = r.RowCounts;
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->RowCounts["t"], 1);
  }

  ToolDir tools;
  // The fake first writes valid SQL and only then fails, so there is already data in the stream to
  // be thrown away. Its sixty notes exceed the quoted 400 bytes, which puts "..." into the
  // expected message.
  tools.script("bin/mariadb-dump",
               "if [ \"$1\" = --version ]; then echo 'mariadb-dump from 10.11.99-fake'; exit 0; fi\n"
               "printf 'CREATE TABLE x (a int);\\nINSERT INTO x VALUES (1);\\n'\n"
               "i=0; while [ $i -lt 60 ]; do echo \"mariadb-dump: note $i about the failure\" >&2; i=$((i+1)); done\n"
               "echo 'mariadb-dump: Got error: 2013: Lost connection' >&2; exit 2");
  ToolEnvironment fake = env;
  // The fake's directory comes before the host's, so the lookup meets its mariadb-dump first.
  fake.entries = proc::env_with(std::move(fake.entries), "PATH", tools.path() + "/bin:/usr/bin:/bin");
  struct Case {
    const char* what;
    ToolEnvironment env;
    std::string name;
    std::string start;
    std::string end;
    std::string version;
  } cases[] = {
      {"a database that is not there", env, uniqueName("t_missing_"),
       "mariadb-dump: exit status 2: ", "Unknown database", "MariaDB"},
      {"a dump that fails after part of its output", fake, "shop", "mariadb-dump: exit status 2: ...",
       "mariadb-dump: Got error: 2013: Lost connection", "mariadb-dump from 10.11.99-fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With zstd the compression may still hold data when the program fails; with "none" the text
    // is stored as it comes. Neither way may leave a file behind.
    for (const char* compression : {"zstd", "none"}) {
      Agent agent(c.env, std::string(compression));
      const std::string path = tmp_.path() + "/fail.sql";
      backupExecutionResult r;
      platform::base::testing::LogCapture logs;
      Status st = executeToolBackup(agent.a, Context::background(), {c.name, "mariadb", std::nullopt}, path, r);
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), StartsWith(c.start));
      EXPECT_THAT(st.error().message(), HasSubstr(c.end));
      // The version is asked for before the dump runs, so it is known in spite of the failure.
      EXPECT_THAT(r.EngineVersion, HasSubstr(c.version));
      EXPECT_EQ(r.Path, "");
      EXPECT_FALSE(exists(path));
      EXPECT_FALSE(exists(path + ".tmp"));
      // The fake's output contains a table with one row that could be counted, yet the counts of a
      // failed dump must not reach the result.
      EXPECT_FALSE(r.RowCounts.has_value());
    }
  }
}

}  // namespace
}  // namespace pellomar::agent::backup
