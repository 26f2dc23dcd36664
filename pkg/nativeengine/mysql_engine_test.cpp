/*
 * Checks the engine's configuration rules and its local socket probe without a server, then the
 * layout of a dump against a live test server. The first half runs free functions and unconnected
 * engines through tables of cases. The second half uses a fixture that builds a database of one
 * table and one view, dumps it into a string and searches that text for what must and must not be
 * there. The fixture makes its database anew for each test and drops it afterwards, so no test
 * depends on what another left behind.
 */
#include "pkg/nativeengine/mysql_engine.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/io_testing.hpp"
#include "internal/platform/mysql/mysql_testing.hpp"
#include "pkg/nativeengine/mysql_replay_testing.hpp"
#include "pkg/nativeengine/native_engine.hpp"
#include "test/support/scratch.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace my = platform::mysql;

TEST(MySQLEngineConfig, ValidationAndTLSModes) {
  struct Case {
    const char* name;
    MySQLNativeConfig cfg;
    const char* err;  // "" when valid
  } cases[] = {
      {"neither host nor socket", {.Host = "", .User = "u"}, "either host or socket is required"},
      {"no user", {.Host = "db", .User = ""}, "user is required"},
      {"port 0 with a host", {.Host = "db", .Port = 0, .User = "u"}, "invalid port: 0"},
      {"socket without host ignores the port", {.Host = "", .Port = 0, .User = "u", .Socket = "/s"}, ""},
      {"unknown TLS mode", {.Host = "db", .User = "u", .SSLMode = "verify-all"}, "unsupported ssl mode \"verify-all\""},
      {"valid", {.Host = "db", .User = "u", .SSLMode = "VERIFY_IDENTITY"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = MySQLNativeEngine(c.cfg, nullptr).ValidateConfiguration();
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
  }

  // An empty optional marks a text that has to be refused. Hyphen and underscore spellings lead to
  // the same mode, while "allow" and "true" get an error rather than some weaker default.
  struct Mode {
    const char* text;
    std::optional<my::TLSMode> mode;
  } modes[] = {
      {"", my::TLSMode::Preferred},
      {"prefer", my::TLSMode::Preferred},
      {"PREFERRED", my::TLSMode::Preferred},
      {"disable", my::TLSMode::Disabled},
      {"Disabled", my::TLSMode::Disabled},
      {"require", my::TLSMode::Required},
      {"REQUIRED", my::TLSMode::Required},
      {"verify_ca", my::TLSMode::VerifyCA},
      {"verify-ca", my::TLSMode::VerifyCA},
      {"verify_identity", my::TLSMode::VerifyIdentity},
      {"verify-identity", my::TLSMode::VerifyIdentity},
      {"verify-full", my::TLSMode::VerifyIdentity},
      {"allow", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.text);
    auto got = mysqlTLSMode(m.text);
    // Checked before *got is read: a text that was wrongly refused holds no mode to compare.
    ASSERT_EQ(got.ok(), m.mode.has_value());
    if (m.mode) {
      EXPECT_EQ(*got, *m.mode);
    }
  }
  // Through the entry, a refused mode is an invalid configuration.
  platform::io::StringWriter w;
  // The other settings are filled in so that the TLS mode is what gets refused. The expected error
  // is a configuration error, so no server has to answer to the name "db".
  BackupOptions o;
  o.DatabaseType = "mariadb";
  o.Host = "db";
  o.User = "u";
  o.Database = "shop";
  o.SSLMode = "sometimes";
  o.Writer = &w;
  auto r = Backup(Context::background(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), ErrInvalidConfig));
  EXPECT_EQ(r.error().message(), "nativeengine: invalid config: unsupported ssl mode \"sometimes\"");
}

// A Unix socket bound at `path`.
void makeSocket(const std::string& path) {
  // The parent directory must exist and the path must be free, or bind fails. Closing the
  // descriptor leaves the socket's entry in the file system, and that entry is what the probe
  // examines. A failed ASSERT here leaves only this helper; the calling test runs on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed sun_path keeps a terminating NUL after the copy. A very long
  // temporary directory fails here.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

TEST(MySQLEngineConfig, TheSocketProbe) {
  // Files made by the test belong to its own user, so a list holding only me + 1 makes the same
  // socket a stranger's without a second account.
  const unsigned me = ::getuid();
  const std::vector<unsigned> mine{me}, others{me + 1};
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    const std::vector<unsigned>* owners;
    const char* want;  // relative to the root, "" for none
  };
  const Case cases[] = {
      {"a socket of an allowed owner", [](const std::string& r) { makeSocket(r + "/var/run/mysqld/mysqld.sock"); },
       &mine, "/var/run/mysqld/mysqld.sock"},
      {"a socket of another user", [](const std::string& r) { makeSocket(r + "/var/run/mysqld/mysqld.sock"); }, &others,
       ""},
      {"a socket in a directory anyone may write",
       [](const std::string& r) {
         // The owner is an allowed one, so the directory's mode alone has to rule this socket out.
         makeSocket(r + "/tmp/mysql.sock");
         ::chmod((r + "/tmp").c_str(), 0777);
       },
       &mine, ""},
      {"a link to a good socket",
       [](const std::string& r) {
         // The target would pass by owner and directory, but its name is not in the probe list. It
         // can be reached only through the link, which must not count.
         makeSocket(r + "/var/lib/mysql/real.sock");
         std::filesystem::create_symlink(r + "/var/lib/mysql/real.sock", r + "/var/run/mysqld/mysqld.sock");
       },
       &mine, ""},
      {"a regular file, then a socket further on",
       [](const std::string& r) {
         // An unsuitable first path must not end the search: /tmp/mysql.sock does not exist, and
         // the third path is the answer.
         test::writeFile(r + "/var/run/mysqld/mysqld.sock", "x");
         makeSocket(r + "/var/lib/mysql/mysql.sock");
       },
       &mine, "/var/lib/mysql/mysql.sock"},
      {"a path that cannot be examined",
       [](const std::string& r) {
         // With a regular file in place of /var/run, looking up the first path fails with "not a
         // directory" instead of "no such file". That has to end in an empty result as well.
         std::filesystem::remove_all(r + "/var/run");
         test::writeFile(r + "/var/run", "not a directory");
       },
       &mine, ""},
      {"a directory at the first path",
       [](const std::string& r) { std::filesystem::create_directories(r + "/var/run/mysqld/mysqld.sock"); }, &mine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("nmy-probe");
    for (const char* d : {"/var/run/mysqld", "/tmp", "/var/lib/mysql"}) {
      // The mode is set explicitly because create_directories applies the umask: under umask 002
      // the directories would be group-writable and could be refused for that alone.
      std::filesystem::create_directories(root.path() + d);
      ::chmod((root.path() + d).c_str(), 0755);
    }
    c.setup(root.path());
    const std::string got = probeMySQLSocket(root.path(), *c.owners);
    // An expected "" stays empty; adding the root to it would ask for the root directory itself.
    EXPECT_EQ(got, std::string(c.want).empty() ? std::string() : root.path() + c.want);
  }

  // Which configurations probe at all.
  struct Auto {
    // Probing needs a local host, port 3306 and no explicit port. PortExplicit tells a 3306 that
    // was asked for from the default one, which the number alone cannot show.
    MySQLNativeConfig cfg;
    bool probes;
  } autos[] = {
      {{.Host = "localhost", .Port = 3306}, true},
      {{.Host = "127.0.0.1", .Port = 3306}, true},
      {{.Host = "localhost", .Port = 3306, .PortExplicit = true}, false},
      {{.Host = "localhost", .Port = 3307}, false},
      {{.Host = "db.example", .Port = 3306}, false},
  };
  for (const Auto& a : autos) EXPECT_EQ(MySQLNativeEngine(a.cfg, nullptr).shouldAutoDetectSocket(), a.probes);

  // A probed socket becomes the address; a given one is used as given.
  test::TempDir root("nmy-dsn");
  std::filesystem::create_directories(root.path() + "/var/run/mysqld");
  ::chmod((root.path() + "/var/run/mysqld").c_str(), 0755);
  MySQLNativeEngine local({.Host = "localhost", .Port = 3306, .User = "u"}, nullptr);
  // Keeps sockets of the machine running the test out of the result. It has to be set before the
  // first buildDSN.
  local.setSocketProbeRoot(root.path());
  EXPECT_EQ(local.buildDSN().socket, "");
  EXPECT_EQ(local.buildDSN().host, "localhost");
  // buildDSN takes no owner list, and the owners accepted by a real probe are root and the mysql
  // user. A socket made here therefore qualifies when the test runs as root, and the step is
  // skipped for other users.
  if (::getuid() == 0) {
    makeSocket(root.path() + "/var/run/mysqld/mysqld.sock");
    EXPECT_EQ(local.buildDSN().socket, root.path() + "/var/run/mysqld/mysqld.sock");
  }
  // Nothing exists at this path, so the result shows that a configured socket is passed on without
  // being probed.
  MySQLNativeEngine given({.Host = "localhost", .User = "u", .Socket = "/any/where.sock"}, nullptr);
  EXPECT_EQ(given.buildDSN().socket, "/any/where.sock");
  EXPECT_EQ(given.buildDSN().init_statements, std::vector<std::string>{std::string(kMySQLSessionSettings)});
}

class MySQLEngineDump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(my::testServerSet()) << my::kTestServerMissing;
    // The process id keeps test processes running at the same time on one server from dropping
    // each other's database.
    db_ = "nmy_eng_" + std::to_string(::getpid());
    auto c = my::Conn::connect(ctx_, my::testConfig());
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_.emplace(std::move(*c));
    for (const char* sql :
         {"DROP DATABASE IF EXISTS `%s`", "CREATE DATABASE `%s`",
          "CREATE TABLE `%s`.t (id INT PRIMARY KEY, s VARCHAR(10)) ENGINE=InnoDB",
          "INSERT INTO `%s`.t VALUES (1, 'a'), (2, 'b'), (3, 'c')", "CREATE VIEW `%s`.v AS SELECT id FROM `%s`.t"}) {
      std::string text = sql;
      // Searching from the start each time ends because the name holds no "%s". The view statement
      // has two places to fill: with process id 42 it becomes CREATE VIEW `nmy_eng_42`.v AS SELECT
      // id FROM `nmy_eng_42`.t.
      for (size_t i = text.find("%s"); i != std::string::npos; i = text.find("%s")) text.replace(i, 2, db_);
      ASSERT_TRUE(conn_->exec(ctx_, text).ok()) << text;
    }
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the connection may not
    // exist yet.
    if (conn_) (void)conn_->exec(ctx_, "DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  Result<BackupResult> dump(platform::io::StringWriter& w, const std::function<void(BackupOptions&)>& edit = {}) {
    BackupOptions o = testing::mysqlBackupOptionsFor(my::testConfig(), db_, w);
    // Runs after the defaults are filled in, so a test can override any of them, the database name
    // included.
    if (edit) edit(o);
    return Backup(ctx_, o);
  }

  Context ctx_ = Context::background();
  std::optional<my::Conn> conn_;
  std::string db_;
};

TEST_F(MySQLEngineDump, SectionsFollowTheSwitches) {
  {
    platform::io::StringWriter w;
    auto r = dump(w);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->DatabaseType, "mariadb");
    EXPECT_EQ(r->EngineUsed, "MySQL Native Engine");
    EXPECT_EQ(r->ObjectsProcessed, 2);  // one table, one view
    EXPECT_EQ(r->Format, "sql");
    const std::string d = w.str();
    const std::string data = "INSERT INTO `t` (`id`,`s`) VALUES\n(1,'a'),\n(2,'b'),\n(3,'c');\n\n";
    EXPECT_NE(d.find(data), std::string::npos) << d;
    // Counts the INSERT text with its closing blank line, 62 bytes here, and none of the headers,
    // CREATE statements or comments.
    EXPECT_EQ(r->BytesProcessed, static_cast<int64_t>(data.size()));
    // Structures, then stand-ins, then data, then the real views.
    const size_t table = d.find("-- Table structure for table `t`");
    const size_t standIn = d.find("-- Temporary view structure for view `v`");
    const size_t rows = d.find("-- Dumping data for table `t`");
    const size_t view = d.find("-- View structure for view `v`");
    EXPECT_LT(table, standIn);
    EXPECT_LT(standIn, rows);
    EXPECT_LT(rows, view);
    // A missing section gives npos, the largest size_t, which the comparisons above catch for the
    // first three positions. For the last one npos would pass as "later", so it needs its own
    // check.
    EXPECT_NE(view, std::string::npos);
    EXPECT_NE(d.find("CREATE OR REPLACE VIEW `v` AS SELECT 1 AS `id`;\n"), std::string::npos);
    EXPECT_NE(d.find("USE `" + db_ + "`;\n"), std::string::npos);
    EXPECT_TRUE(d.ends_with("-- Dump completed\n"));
  }
  {
    platform::io::StringWriter w;
    auto r = dump(w, [](BackupOptions& o) { o.DataOnly = true; });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(w.str().find("CREATE DATABASE"), std::string::npos);
    EXPECT_EQ(w.str().find("USE "), std::string::npos);
    EXPECT_EQ(w.str().find("VIEW"), std::string::npos);
    EXPECT_NE(w.str().find("(3,'c');"), std::string::npos);
  }
  {
    platform::io::StringWriter w;
    auto r = dump(w, [](BackupOptions& o) {
      o.SchemaOnly = true;
      o.NoDropTable = true;
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(w.str().find("INSERT"), std::string::npos);
    EXPECT_EQ(w.str().find("DROP TABLE"), std::string::npos);
    EXPECT_NE(w.str().find("CREATE TABLE `t`"), std::string::npos);
  }
  {
    platform::io::StringWriter w;
    // Three rows in batches of two cross a batch boundary. The expected text is one unbroken run,
    // which shows that the boundary leaves no trace and that the key switches enclose the whole
    // table's rows, not each batch.
    auto r = dump(w, [](BackupOptions& o) {
      o.NoExtendedInsert = true;
      o.DisableKeys = true;
      o.MySQLBatchSize = 2;
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_NE(w.str().find("/*!40000 ALTER TABLE `t` DISABLE KEYS */;\n"
                           "INSERT INTO `t` (`id`,`s`) VALUES (1,'a');\nINSERT INTO `t` (`id`,`s`) VALUES (2,'b');\n"
                           "INSERT INTO `t` (`id`,`s`) VALUES (3,'c');\n/*!40000 ALTER TABLE `t` ENABLE KEYS */;\n\n"),
              std::string::npos)
        << w.str();
  }
  // Asking for a system database is not an error: the dump succeeds with its footer but has no
  // database section.
  for (const char* system : {"mysql", "sys", "information_schema", "performance_schema"}) {
    platform::io::StringWriter w;
    auto r = dump(w, [&](BackupOptions& o) { o.Database = system; });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(w.str().find("-- Database:"), std::string::npos);
    EXPECT_TRUE(w.str().ends_with("-- Dump completed\n"));
  }
}

TEST_F(MySQLEngineDump, AFailureEndsTheDumpWithoutFooter) {
  platform::io::StringWriter w;
  auto [cctx, cancel] = ctx_.with_cancel();
  cancel();
  const my::ConnConfig cfg = my::testConfig();
  // PortExplicit rules out the socket probe, so the engine connects to the test server's own
  // address even if that is localhost on port 3306.
  MySQLNativeEngine eng({.Host = cfg.host, .Port = cfg.port, .PortExplicit = true, .User = cfg.user, .Database = db_},
                        nullptr);
  ASSERT_TRUE(eng.Connect(ctx_).ok());
  // Connect had a live context and only Backup gets the cancelled one, which is why the engine is
  // driven directly: the Backup entry takes a single context for the whole run.
  auto r = eng.Backup(cctx, w);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(r.error(), platform::base::ErrCanceled)) << r.error().message();
  // The footer marks a dump as complete, so a reader can tell a broken-off one by its absence.
  EXPECT_EQ(w.str().find("-- Dump completed"), std::string::npos);
  EXPECT_TRUE(eng.Close().ok());
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
