// Row counts read from dumps that the real dump programs made of seeded
// databases on the test servers (scripts/test-services): the counts must
// equal what was seeded, in every form the agent stores a dump in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/rowcount/mysql_dump.hpp"
#include "cmd/agent/rowcount/postgres_archive.hpp"
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/rowcount/rowcount_testing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "internal/platform/proc/proc.hpp"

namespace pellomar::agent::rowcount {
namespace {

namespace io = platform::io;
namespace proc = platform::proc;
using testing::Counts;
using wire::postgresTableKey;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string uniqueName() {
  std::random_device rd;
  return strf("rc_%08x%08x", rd(), rd());
}

// Runs a client program; its standard error becomes the error text.
Status runTool(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stdout_mode = proc::Stdio::Null;
  cmd.stderr_mode = proc::Stdio::Pipe;
  PLM_ASSIGN_OR_RETURN(proc::Process p, proc::Process::start(cmd));
  std::string err;
  std::thread reader([&] {
    auto all = io::read_all(*p.stderr_pipe(), 1 << 20);
    if (all.ok()) err = *all;
  });
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(300));
  auto exit = p.wait(ctx);
  reader.join();
  if (!exit.ok()) return exit.error();
  if (!exit->ok()) return errorf("%s: %s: %s", cmd.argv[0], exit->text(), err);
  return Status();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class RealDumps : public testing::scratchDirTest {
 protected:
  void SetUp() override {
    scratchDirTest::SetUp();
    db_ = uniqueName();
  }
  void TearDown() override {
    for (auto& drop : drops_) (void)runTool(drop);
    scratchDirTest::TearDown();
  }

  // The customer PostgreSQL's connection arguments, with the test's
  // database made there (and dropped at the end); empty when it is not
  // running, which fails the test.
  std::vector<std::string> postgresWithDatabase() {
    const std::string host = env("PELLOMAR_TEST_CUSTOMER_PG_HOST"), port = env("PELLOMAR_TEST_CUSTOMER_PG_PORT");
    if (host.empty() || port.empty()) {
      ADD_FAILURE() << "the customer PostgreSQL is not running: start scripts/test-services and source its env";
      return {};
    }
    std::vector<std::string> conn = {"--host=" + host, "--port=" + port, "--username=postgres"};
    const Status made = runTool(psql(conn, "postgres", "CREATE DATABASE \"" + db_ + "\""));
    if (!made.ok()) {
      ADD_FAILURE() << made.error().message();
      return {};
    }
    drops_.push_back(psql(conn, "postgres", "DROP DATABASE IF EXISTS \"" + db_ + "\" WITH (FORCE)"));
    return conn;
  }
  static std::vector<std::string> psql(const std::vector<std::string>& conn, const std::string& database,
                                       const std::string& sql) {
    std::vector<std::string> argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"};
    argv.insert(argv.end(), conn.begin(), conn.end());
    argv.insert(argv.end(), {"--dbname=" + database, "-c", sql});
    return argv;
  }

  std::string db_;
  std::vector<std::vector<std::string>> drops_;
};

TEST_F(RealDumps, MariaDBDumpsCountTheSeededRowsInEveryForm) {
  const std::string host = env("PELLOMAR_TEST_MARIADB_HOST"), port = env("PELLOMAR_TEST_MARIADB_PORT"),
                    user = env("PELLOMAR_TEST_MARIADB_USER");
  ASSERT_FALSE(host.empty() || port.empty())
      << "MariaDB is not running: start scripts/test-services and source its env";
  const std::vector<std::string> conn = {"--host=" + host, "--port=" + port, "--protocol=TCP",
                                         "--user=" + (user.empty() ? std::string("root") : user)};
  auto client = [&](const std::string& sql) {
    std::vector<std::string> argv = {"mariadb", "--no-defaults"};
    argv.insert(argv.end(), conn.begin(), conn.end());
    argv.insert(argv.end(), {"-e", sql});
    return argv;
  };
  ASSERT_TRUE(runTool(client("CREATE DATABASE `" + db_ + "`")).ok());
  drops_.push_back(client("DROP DATABASE IF EXISTS `" + db_ + "`"));
  // Values with quotes, semicolons, parentheses, backslashes and line
  // feeds; a view, a trigger and a routine (written inside DELIMITER
  // blocks); a name with a backquote and a blank.
  const std::string seed =
      "USE `" + db_ +
      "`;"
      "CREATE TABLE orders (id INT PRIMARY KEY, note TEXT);"
      "INSERT INTO orders SELECT seq, CONCAT('it''s; (', seq, ') \"q\" \\\\ ', CHAR(10), 'x') FROM seq_1_to_2500;"
      "CREATE TABLE empty_t (id INT);"
      "CREATE TABLE `we``ird name` (id INT);"
      "INSERT INTO `we``ird name` VALUES (1),(2),(3);"
      "CREATE TABLE log (msg TEXT);"
      "CREATE VIEW v_orders AS SELECT id, note FROM orders;"
      "CREATE TRIGGER trg AFTER INSERT ON empty_t FOR EACH ROW INSERT INTO log VALUES ('x');"
      "CREATE PROCEDURE p() INSERT INTO log VALUES ('y; (z)');";
  const Status seeded = runTool(client(seed));
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  const Counts want = {{"orders", 2500}, {"empty_t", 0}, {"we`ird name", 3}, {"log", 0}};

  struct Form {
    const char* name;
    std::vector<std::string> extra;
  };
  // Small network buffers split the rows over many extended INSERTs; one
  // INSERT per row is the other shape the program writes.
  const Form forms[] = {{"extended", {}},
                        {"many statements", {"--net-buffer-length=4096"}},
                        {"one row per INSERT", {"--skip-extended-insert"}}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const std::string plain = dir_ + "/" + db_ + "-" + std::to_string(&f - forms) + ".sql";
    std::vector<std::string> argv = {"mariadb-dump", "--no-defaults"};
    argv.insert(argv.end(), conn.begin(), conn.end());
    argv.insert(argv.end(), {"--single-transaction", "--routines", "--triggers", "--events", "--result-file=" + plain});
    argv.insert(argv.end(), f.extra.begin(), f.extra.end());
    argv.push_back(db_);
    const Status dumped = runTool(argv);
    ASSERT_TRUE(dumped.ok()) << dumped.error().message();
    write(std::filesystem::path(plain).filename().string() + ".gz", testing::gzipped(readFile(plain)));
    write(std::filesystem::path(plain).filename().string() + ".zst", testing::zstded(readFile(plain)));
    for (const std::string& path : {plain, plain + ".gz", plain + ".zst"}) {
      SCOPED_TRACE(path);
      auto m = captureMySQLDumpRowCountManifest(path);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->RowCounts, want);
      EXPECT_EQ(m->TableCount, 4);
    }
  }
}

TEST_F(RealDumps, PostgresPlainAndCustomDumpsCountTheSeededRows) {
  const std::vector<std::string> conn = postgresWithDatabase();
  ASSERT_FALSE(conn.empty());
  // Names that need quotes (blanks, a dot, parentheses, a quote, capitals),
  // values with tabs, line feeds and backslashes, an empty table, a view
  // and a partitioned table whose rows live in its partition.
  const std::string seed =
      "CREATE TABLE public.orders (id int PRIMARY KEY, note text);"
      "INSERT INTO public.orders SELECT g, E'tab\\there\\nline \\\\ (;) ' || g FROM generate_series(1, 1234) g;"
      "CREATE TABLE public.empty (id int);"
      "CREATE SCHEMA \"Sales\";"
      "CREATE TABLE \"Sales\".\"Big \"\"Deal\"\" (x)\" (id int);"
      "INSERT INTO \"Sales\".\"Big \"\"Deal\"\" (x)\" SELECT generate_series(1, 7);"
      "CREATE TABLE public.\"a.b\" (id int);"
      "INSERT INTO public.\"a.b\" VALUES (1), (2);"
      "CREATE VIEW public.v AS SELECT id FROM public.orders;"
      "CREATE TABLE public.parted (id int) PARTITION BY RANGE (id);"
      "CREATE TABLE public.parted_1 PARTITION OF public.parted FOR VALUES FROM (0) TO (100);"
      "INSERT INTO public.parted SELECT generate_series(1, 10);";
  const Status seeded = runTool(psql(conn, db_, seed));
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  const Counts want = {
      {postgresTableKey("public", "orders"), 1234},       {postgresTableKey("public", "empty"), 0},
      {postgresTableKey("Sales", "Big \"Deal\" (x)"), 7}, {postgresTableKey("public", "a.b"), 2},
      {postgresTableKey("public", "parted"), 0},          {postgresTableKey("public", "parted_1"), 10}};

  for (const std::string format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const std::string path = dir_ + "/" + db_ + "." + format;
    std::vector<std::string> argv = {"pg_dump", "--format=" + format, "--file", path};
    argv.insert(argv.end(), conn.begin(), conn.end());
    argv.push_back("--dbname=" + db_);
    const Status dumped = runTool(argv);
    ASSERT_TRUE(dumped.ok()) << dumped.error().message();
    auto m = format == "plain" ? capturePostgresPlainSQLDumpRowCountManifest(path)
                               : capturePostgresCustomDumpRowCountManifest(Context::background(), "pg_restore", path,
                                                                           platform::proc::environ_copy());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->RowCounts, want);
    EXPECT_EQ(m->TableCount, static_cast<int64_t>(want.size()));
  }
  // A file that is no archive: pg_restore's own failure comes back.
  const std::string junk = write("junk.dump", "not an archive\n");
  auto bad = capturePostgresCustomDumpRowCountManifest(Context::background(), "pg_restore", junk,
                                                       platform::proc::environ_copy());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("pg_restore --file=-: exit status 1: pg_restore: error: "))
      << bad.error().message();
}

// The counts read from an archive's own bytes, as the tools road reads them
// while pg_dump writes, against pg_restore's reading of the same finished
// archive and against what was seeded, for the rows most easily miscounted.
TEST_F(RealDumps, PostgresArchiveCountsReadFromItsBytesEqualPgRestoresReading) {
  const std::vector<std::string> conn = postgresWithDatabase();
  ASSERT_FALSE(conn.empty());
  // Values that hold line feeds, carriage returns, backslashes and "\."
  // (all escaped in COPY text); rows far larger than the reading's buffer
  // and a table whose data runs over many buffers; an empty table, an
  // unlogged one, quoted names, a partitioned table, a table of rows
  // written by a function, and large objects between the tables' data.
  const std::string seed =
      "CREATE TABLE public.notes (id int, body text);"
      "INSERT INTO public.notes VALUES (1, E'line one\\nline two\\n'), (2, E'\\r\\n\\\\.\\n\\\\'), (3, E'\\\\.'),"
      " (4, ''), (5, NULL), (6, E'\\n\\n\\n');"
      "CREATE TABLE public.empty (id int);"
      "CREATE TABLE public.wide (id int, blob text);"
      "INSERT INTO public.wide SELECT g, repeat(md5(g::text), 20000) FROM generate_series(1, 3) g;"
      "CREATE TABLE public.many (id int, v text);"
      "INSERT INTO public.many SELECT g, E'row\\n' || g FROM generate_series(1, 60000) g;"
      "CREATE UNLOGGED TABLE public.scratch (id int);"
      "INSERT INTO public.scratch SELECT generate_series(1, 11);"
      "CREATE SCHEMA \"Sales\";"
      "CREATE TABLE \"Sales\".\"Big \"\"Deal\"\" (x)\" (id int);"
      "INSERT INTO \"Sales\".\"Big \"\"Deal\"\" (x)\" SELECT generate_series(1, 7);"
      "CREATE TABLE public.parted (id int) PARTITION BY RANGE (id);"
      "CREATE TABLE public.parted_1 PARTITION OF public.parted FOR VALUES FROM (0) TO (100);"
      "INSERT INTO public.parted SELECT generate_series(1, 10);"
      "SELECT lo_from_bytea(0, convert_to(repeat(E'large\\nobject\\n', 40000), 'UTF8'));"
      "SELECT lo_from_bytea(0, '\\x0a0a');"
      "CREATE FUNCTION public.f() RETURNS text LANGUAGE sql AS $$SELECT 'x'$$;";
  const Status seeded = runTool(psql(conn, db_, seed));
  ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  const Counts want = {{postgresTableKey("public", "notes"), 6},    {postgresTableKey("public", "empty"), 0},
                       {postgresTableKey("public", "wide"), 3},     {postgresTableKey("public", "many"), 60000},
                       {postgresTableKey("public", "scratch"), 11}, {postgresTableKey("Sales", "Big \"Deal\" (x)"), 7},
                       {postgresTableKey("public", "parted"), 0},   {postgresTableKey("public", "parted_1"), 10}};

  auto dump = [&](const std::string& name, std::vector<std::string> extra) {
    const std::string path = dir_ + "/" + name;
    std::vector<std::string> argv = {"pg_dump", "--format=custom", "--file", path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), conn.begin(), conn.end());
    argv.push_back("--dbname=" + db_);
    const Status dumped = runTool(argv);
    EXPECT_TRUE(dumped.ok()) << dumped.error().message();
    return path;
  };
  const std::string plainPath = dump("plain.dump", {"--compress=0"});
  const std::string archive = readFile(plainPath);
  ASSERT_GT(archive.size(), size_t{3} << 20);
  auto byPgRestore = capturePostgresCustomDumpRowCountManifest(Context::background(), "pg_restore", plainPath,
                                                               platform::proc::environ_copy());
  ASSERT_TRUE(byPgRestore.ok()) << byPgRestore.error().message();
  EXPECT_EQ(byPgRestore->RowCounts, want);

  for (size_t piece : {archive.size(), size_t{65536}, size_t{4099}, size_t{7}}) {
    SCOPED_TRACE(::testing::Message() << "reads of " << piece);
    io::testing::PieceReader src(archive, piece);
    auto m = scanPostgresCustomArchiveRowCounts(src);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->RowCounts, byPgRestore->RowCounts);
    EXPECT_EQ(m->TableCount, byPgRestore->TableCount);
  }

  // A cut archive is an error wherever it was cut, never fewer rows.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{40}, size_t{500}, archive.size() / 3, archive.size() / 2,
                     archive.size() - 1000, archive.size() - 5, archive.size() - 1}) {
    SCOPED_TRACE(::testing::Message() << "cut at " << cut);
    io::StringReader src(std::string_view(archive).substr(0, cut));
    EXPECT_FALSE(scanPostgresCustomArchiveRowCounts(src).ok());
  }
  io::StringReader junk("not an archive\n");
  auto bad = scanPostgresCustomArchiveRowCounts(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "not a PostgreSQL custom archive");

  // A compressed archive, and one of a version this reading does not know,
  // go whole to the fallback, or are refused without one.
  std::string newer = archive;
  newer[6] = static_cast<char>(99);
  const std::string compressed = readFile(dump("compressed.dump", {}));
  struct Handed {
    const char* what;
    const std::string& bytes;
    std::string refusal;
  } handed[] = {
      {"compressed", compressed, "PostgreSQL custom archive is compressed"},
      {"a newer version", newer,
       strf("PostgreSQL custom archive version 1.99.%d is not read here",
            static_cast<int>(static_cast<unsigned char>(archive[7])))},
  };
  for (const Handed& h : handed) {
    SCOPED_TRACE(h.what);
    io::testing::PieceReader refused(h.bytes, 4099);
    auto no = scanPostgresCustomArchiveRowCounts(refused);
    ASSERT_FALSE(no.ok());
    EXPECT_EQ(no.error().message(), h.refusal);
    io::testing::PieceReader src(h.bytes, 4099);
    std::string seen;
    auto m = scanPostgresCustomArchiveRowCounts(src, [&](Reader& whole) -> Result<wire::backupRowCountManifest> {
      PLM_ASSIGN_OR_RETURN(seen, io::read_all(whole, size_t{64} << 20));
      return wire::rowCountManifestOf({{postgresTableKey("public", "handed"), 1}});
    });
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->RowCounts, (Counts{{postgresTableKey("public", "handed"), 1}}));
    EXPECT_TRUE(seen == h.bytes);
  }
  // pg_restore as the fallback reads the compressed archive from its start.
  io::StringReader src(compressed);
  auto viaPgRestore = scanPostgresCustomArchiveRowCounts(src, [](Reader& whole) {
    return capturePostgresCustomDumpRowCountManifestFrom(Context::background(), "pg_restore", whole,
                                                         platform::proc::environ_copy());
  });
  ASSERT_TRUE(viaPgRestore.ok()) << viaPgRestore.error().message();
  EXPECT_EQ(viaPgRestore->RowCounts, want);
}

}  // namespace
}  // namespace pellomar::agent::rowcount
