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
#include "cmd/agent/rowcount/postgres_dump.hpp"
#include "cmd/agent/rowcount/rowcount_testing.hpp"
#include "internal/platform/base/format.hpp"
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
  const std::string host = env("PELLOMAR_TEST_CUSTOMER_PG_HOST"), port = env("PELLOMAR_TEST_CUSTOMER_PG_PORT");
  ASSERT_FALSE(host.empty() || port.empty())
      << "the customer PostgreSQL is not running: start scripts/test-services and source its env";
  const std::vector<std::string> conn = {"--host=" + host, "--port=" + port, "--username=postgres"};
  auto psql = [&](const std::string& database, const std::string& sql) {
    std::vector<std::string> argv = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"};
    argv.insert(argv.end(), conn.begin(), conn.end());
    argv.insert(argv.end(), {"--dbname=" + database, "-c", sql});
    return argv;
  };
  ASSERT_TRUE(runTool(psql("postgres", "CREATE DATABASE \"" + db_ + "\"")).ok());
  drops_.push_back(psql("postgres", "DROP DATABASE IF EXISTS \"" + db_ + "\" WITH (FORCE)"));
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
  const Status seeded = runTool(psql(db_, seed));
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

}  // namespace
}  // namespace pellomar::agent::rowcount
