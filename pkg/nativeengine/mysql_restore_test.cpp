// The MySQL/MariaDB dump against the test server, object kind by object
// kind: a small database of one shape is dumped, replayed with the mariadb
// client into a new database and compared with its source; what the dump
// cannot write fails it by name instead of going missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/io/io.hpp"
#include "internal/platform/mysql/mysql.hpp"
#include "internal/platform/mysql/mysql_testing.hpp"
#include "pkg/nativeengine/mysql_engine.hpp"
#include "pkg/nativeengine/mysql_replay_testing.hpp"
#include "pkg/nativeengine/native_engine.hpp"

namespace pellomar::pkg::nativeengine {
namespace {

namespace my = platform::mysql;

constexpr std::string_view kAdvice = "; use the dump tools (PELLOMAR_AGENT_NATIVE_ENGINE=off) for this database";

class MySQLRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(my::testServerSet()) << my::kTestServerMissing;
    const std::string suffix = std::to_string(::getpid());
    src_ = "nmy_rsrc_" + suffix;
    dst_ = "nmy_rdst_" + suffix;
    auto c = my::Conn::connect(ctx_, my::testConfig());
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn_.emplace(std::move(*c));
  }
  void TearDown() override {
    if (!conn_) return;
    for (const std::string& db : {src_, dst_}) (void)conn_->exec(ctx_, "DROP DATABASE IF EXISTS `" + db + "`");
    for (const std::string& user : users_) (void)conn_->exec(ctx_, "DROP USER IF EXISTS '" + user + "'@'%'");
  }

  // Both databases empty, then `sql` run in the source by the client.
  void seed(const std::string& sql) {
    for (const std::string& db : {src_, dst_}) {
      ASSERT_TRUE(conn_->exec(ctx_, "DROP DATABASE IF EXISTS `" + db + "`").ok());
      ASSERT_TRUE(conn_->exec(ctx_, "CREATE DATABASE `" + db + "` DEFAULT CHARACTER SET utf8mb4").ok());
    }
    Status seeded = testing::runMariaDBClient(ctx_, my::testConfig(), src_, sql);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message();
  }

  Result<BackupResult> dump(platform::io::StringWriter& w, const std::function<void(BackupOptions&)>& edit = {}) {
    BackupOptions o = testing::mysqlBackupOptionsFor(my::testConfig(), src_, w);
    if (edit) edit(o);
    return Backup(ctx_, o);
  }

  // The dump without the two lines that create and select the source
  // database (the agent drops them before a restore), replayed into the
  // destination.
  Status replay(const std::string& dump) {
    std::string scoped;
    size_t at = 0;
    while (at < dump.size()) {
      size_t end = dump.find('\n', at);
      end = end == std::string::npos ? dump.size() : end + 1;
      const std::string_view line(dump.data() + at, end - at);
      if (!line.starts_with("CREATE DATABASE ") && line != "USE `" + src_ + "`;\n") scoped += line;
      at = end;
    }
    return testing::runMariaDBClient(ctx_, my::testConfig(), dst_, scoped);
  }

  // Every row of `sql` run in `db` ({db} standing for its quoted name),
  // columns joined by " | ", rows by line feeds, the name itself as {db}.
  // A connection of its own, so that one failed query spoils no other.
  std::string text(const std::string& sql, const std::string& db) {
    my::ConnConfig cfg = my::testConfig();
    cfg.database = db;
    auto conn = my::Conn::connect(ctx_, cfg);
    if (!conn.ok()) return "error: " + conn.error().message();
    std::string query = sql;
    for (size_t i = query.find("{db}"); i != std::string::npos; i = query.find("{db}", i)) {
      query.replace(i, 4, "`" + db + "`");
    }
    auto r = conn->text_query(ctx_, query);
    if (!r.ok()) return "error: " + r.error().message();
    std::string out;
    for (;;) {
      auto more = r->next();
      if (!more.ok()) return "error: " + more.error().message();
      if (!*more) break;
      if (!out.empty()) out += "\n";
      for (size_t i = 0; i < r->values().size(); ++i) {
        if (i > 0) out += " | ";
        const my::Value& v = r->values()[i];
        out += std::holds_alternative<my::Null>(v) ? "<NULL>" : my::value_text(v);
      }
    }
    for (size_t i = out.find(db); i != std::string::npos; i = out.find(db, i)) out.replace(i, db.size(), "{db}");
    return out;
  }

  Context ctx_ = Context::background();
  std::optional<my::Conn> conn_;
  std::string src_, dst_;
  std::vector<std::string> users_;
};

// One check after the replay: the destination's answer, equal to `want`
// when one is given and to the source's answer (asked after the
// destination's) unless `differs`.
struct Check {
  std::string sql;
  std::string want;
  bool differs = false;
};

TEST_F(MySQLRestore, EveryShapeComesBackAsItWas) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<Check> checks;
  };
  const Case cases[] = {
      {"a sequence that has handed out values continues after them",
       "CREATE SEQUENCE s NOCACHE; SELECT NEXTVAL(s), NEXTVAL(s), NEXTVAL(s);",
       {{"SHOW CREATE SEQUENCE {db}.s", ""}, {"SELECT * FROM {db}.s", ""}, {"SELECT NEXTVAL({db}.s)", "4"}}},
      // The server reserves a cache of values at a time; a restore goes on
      // after the reserved ones, so it hands out none the source may have.
      {"a cached descending sequence continues after its reserved values",
       "CREATE SEQUENCE s START WITH 100 INCREMENT BY -5 MINVALUE 1 MAXVALUE 100 CACHE 10; SELECT NEXTVAL(s);",
       {{"SHOW CREATE SEQUENCE {db}.s", ""}, {"SELECT * FROM {db}.s", ""}, {"SELECT NEXTVAL({db}.s)", "50", true}}},
      {"a cycling sequence keeps its round",
       "CREATE SEQUENCE s START WITH 1 MAXVALUE 3 CYCLE NOCACHE; "
       "SELECT NEXTVAL(s), NEXTVAL(s), NEXTVAL(s), NEXTVAL(s);",
       {{"SELECT next_not_cached_value, cycle_count FROM {db}.s", "2 | 1"}, {"SELECT NEXTVAL({db}.s)", "2"}}},
      {"an exhausted sequence stays exhausted",
       "CREATE SEQUENCE s START WITH 1 MAXVALUE 2 NOCACHE; SELECT NEXTVAL(s), NEXTVAL(s);",
       {{"SELECT * FROM {db}.s", ""}}},
      {"a table whose default draws from a sequence named after it",
       "CREATE SEQUENCE z_seq NOCACHE; CREATE TABLE a_t (id INT DEFAULT NEXTVAL(z_seq), v INT); "
       "INSERT INTO a_t (v) VALUES (10), (20);",
       {{"SHOW CREATE TABLE {db}.a_t", ""},
        {"SELECT id, v FROM {db}.a_t ORDER BY id", "1 | 10\n2 | 20"},
        {"SELECT NEXTVAL({db}.z_seq)", "3"}}},
      {"a system-versioned table keeps its versioning and its current rows",
       "CREATE TABLE vt (id INT PRIMARY KEY, s VARCHAR(10)) WITH SYSTEM VERSIONING; "
       "INSERT INTO vt VALUES (1, 'a'), (2, 'b'), (3, 'c'); UPDATE vt SET s = 'x' WHERE id = 1; "
       "DELETE FROM vt WHERE id = 2;",
       {{"SELECT table_type FROM information_schema.tables WHERE table_schema = DATABASE()", "SYSTEM VERSIONED"},
        {"SHOW CREATE TABLE {db}.vt", ""},
        {"SELECT id, s FROM {db}.vt ORDER BY id", "1 | x\n3 | c"},
        // Only the current rows are dumped: their history stays behind.
        {"SELECT COUNT(*) FROM {db}.vt FOR SYSTEM_TIME ALL", "2", true}}},
      {"a versioned table with its own period columns, one of them visible",
       "CREATE TABLE vx (id INT, rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START, "
       "re TIMESTAMP(6) GENERATED ALWAYS AS ROW END INVISIBLE, PERIOD FOR SYSTEM_TIME(rs, re)) "
       "WITH SYSTEM VERSIONING; INSERT INTO vx (id) VALUES (1), (2);",
       {{"SHOW CREATE TABLE {db}.vx", ""}, {"SELECT id, re FROM {db}.vx ORDER BY id", ""}}},
      {"a versioned table partitioned by system time",
       "CREATE TABLE vp (id INT) WITH SYSTEM VERSIONING "
       "PARTITION BY SYSTEM_TIME (PARTITION p_hist HISTORY, PARTITION p_cur CURRENT); "
       "INSERT INTO vp VALUES (1); UPDATE vp SET id = 2;",
       {{"SHOW CREATE TABLE {db}.vp", ""}, {"SELECT id FROM {db}.vp", "2"}}},
      // Each view reads one whose name sorts later, each level with a
      // CHECK OPTION, which the server refuses over a stand-in; the
      // procedure after them shows the replay went on to the end.
      {"views with CHECK OPTION over views whose names sort later, three levels deep",
       "CREATE TABLE t (id INT PRIMARY KEY, s VARCHAR(10)); INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'); "
       "CREATE VIEW v_d AS SELECT id, s FROM t WHERE id > 0; "
       "CREATE VIEW v_c AS SELECT id, s FROM v_d WHERE id > 1 WITH CHECK OPTION; "
       "CREATE VIEW v_b AS SELECT id, s FROM v_c WHERE id < 10 WITH LOCAL CHECK OPTION; "
       "CREATE VIEW v_a AS SELECT x.id, x.s FROM v_b x JOIN t ON t.id = x.id WHERE x.id > 2 WITH CASCADED CHECK "
       "OPTION; CREATE PROCEDURE z_last() SELECT 1;",
       {{"SELECT table_name, check_option FROM information_schema.views WHERE table_schema = DATABASE() "
         "ORDER BY table_name",
         ""},
        {"SHOW CREATE VIEW {db}.v_a", ""},
        {"SHOW CREATE VIEW {db}.v_b", ""},
        {"SHOW CREATE VIEW {db}.v_c", ""},
        {"SHOW CREATE VIEW {db}.v_d", ""},
        {"SELECT * FROM {db}.v_a", "3 | c"},
        {"SELECT routine_name FROM information_schema.routines WHERE routine_schema = DATABASE()", "z_last"}}},
      {"a view with CHECK OPTION reading two later views, one through a subquery",
       "CREATE TABLE t (id INT); INSERT INTO t VALUES (1), (5); CREATE VIEW w_z AS SELECT id FROM t; "
       "CREATE VIEW w_y AS SELECT id FROM t WHERE id > 2; "
       "CREATE VIEW w_a AS SELECT id FROM w_z WHERE id IN (SELECT id FROM w_y) WITH CHECK OPTION;",
       {{"SHOW CREATE VIEW {db}.w_a", ""}, {"SELECT * FROM {db}.w_a", "5"}}},
      // Triggers of one table, time and event fire in the order they were
      // placed in (FOLLOWS, PRECEDES), whatever their names.
      {"triggers placed before and after others keep their firing order",
       "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20)); CREATE TABLE u (id INT); "
       "CREATE TRIGGER t_a BEFORE INSERT ON t FOR EACH ROW SET NEW.v = CONCAT(NEW.v, 'a'); "
       "CREATE TRIGGER t_b BEFORE INSERT ON t FOR EACH ROW PRECEDES t_a SET NEW.v = CONCAT(NEW.v, 'b'); "
       "CREATE TRIGGER t_c BEFORE INSERT ON t FOR EACH ROW FOLLOWS t_b SET NEW.v = CONCAT(NEW.v, 'c'); "
       "CREATE TRIGGER t_u AFTER UPDATE ON t FOR EACH ROW INSERT INTO u VALUES (NEW.id); "
       "CREATE TRIGGER a_u BEFORE INSERT ON u FOR EACH ROW SET NEW.id = NEW.id + 1; "
       "CREATE TRIGGER z_u BEFORE INSERT ON u FOR EACH ROW PRECEDES a_u SET NEW.id = NEW.id * 10;",
       {{"SELECT event_object_table, action_timing, event_manipulation, action_order, trigger_name "
         "FROM information_schema.triggers WHERE trigger_schema = DATABASE() "
         "ORDER BY event_object_table, action_timing, event_manipulation, action_order",
         "t | AFTER | UPDATE | 1 | t_u\nt | BEFORE | INSERT | 1 | t_b\nt | BEFORE | INSERT | 2 | t_c\n"
         "t | BEFORE | INSERT | 3 | t_a\nu | BEFORE | INSERT | 1 | z_u\nu | BEFORE | INSERT | 2 | a_u"}}},
      // A MERGE table's rows are its underlying tables': written once,
      // with them, whatever its INSERT_METHOD.
      {"a MERGE table over two tables, one written through it",
       "CREATE TABLE m_1 (id INT NOT NULL, KEY (id)) ENGINE=MyISAM; CREATE TABLE m_2 LIKE m_1; "
       "INSERT INTO m_1 VALUES (1), (2); INSERT INTO m_2 VALUES (3); "
       "CREATE TABLE a_all (id INT NOT NULL, KEY (id)) ENGINE=MERGE UNION=(m_1, m_2) INSERT_METHOD=LAST; "
       "INSERT INTO a_all VALUES (4); "
       "CREATE TABLE a_read (id INT NOT NULL, KEY (id)) ENGINE=MERGE UNION=(m_1);",
       {{"SHOW CREATE TABLE {db}.a_all", ""},
        {"SHOW CREATE TABLE {db}.a_read", ""},
        {"SELECT id FROM {db}.m_1 ORDER BY id", "1\n2"},
        {"SELECT id FROM {db}.m_2 ORDER BY id", "3\n4"},
        {"SELECT id FROM {db}.a_all ORDER BY id", "1\n2\n3\n4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.sql);
    platform::io::StringWriter w;
    auto r = dump(w);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      continue;
    }
    if (Status replayed = replay(w.str()); !replayed.ok()) {
      ADD_FAILURE() << replayed.error().message() << "\n" << w.str();
      continue;
    }
    for (const Check& k : c.checks) {
      SCOPED_TRACE(k.sql);
      const std::string got = text(k.sql, dst_);
      EXPECT_FALSE(got.starts_with("error: ")) << got;
      if (!k.want.empty()) {
        EXPECT_EQ(got, k.want);
      }
      if (!k.differs) {
        EXPECT_EQ(got, text(k.sql, src_));
      }
    }
  }
}

TEST_F(MySQLRestore, AnObjectTheDumpCannotWriteFailsItByName) {
  constexpr const char* kPackage =
      "SET sql_mode = ORACLE;\nDELIMITER $$\nCREATE PACKAGE pkg AS FUNCTION f RETURN INT; END;\n$$\n"
      "CREATE PACKAGE BODY pkg AS FUNCTION f RETURN INT AS BEGIN RETURN 1; END; END;\n$$\nDELIMITER ;\n";
  struct Case {
    const char* name;
    std::string sql;
    std::function<void(BackupOptions&)> edit;
    std::string message;  // empty: the dump succeeds
  };
  const Case cases[] = {
      {"a package",
       std::string("CREATE TABLE t (id INT); INSERT INTO t VALUES (1);\n") + kPackage,
       {},
       "native engine cannot dump package `pkg`"},
      {"a package when no routines are asked for", kPackage, [](BackupOptions& o) { o.NoRoutines = true; }, ""},
      {"a package in a data-only dump", kPackage, [](BackupOptions& o) { o.DataOnly = true; }, ""},
      {"functions and procedures",
       "CREATE FUNCTION f() RETURNS INT DETERMINISTIC RETURN 1; CREATE PROCEDURE p() SELECT 1;",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.sql);
    platform::io::StringWriter w;
    auto r = dump(w, c.edit);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is(r.error(), ErrBackupFailed)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.message + std::string(kAdvice)), std::string::npos) << r.error().message();
    // Refused before anything of the database was written.
    EXPECT_EQ(w.str().find("CREATE TABLE"), std::string::npos);
    EXPECT_EQ(w.str().find("INSERT"), std::string::npos);
  }
}

// Each statement of an account limited to n per hour beyond its n-th
// fails; raising n walks the failure through the steps that open the
// snapshot, and each step names itself.
TEST_F(MySQLRestore, EachSnapshotStepFailsWithItsOwnText) {
  seed("CREATE TABLE t (id INT); INSERT INTO t VALUES (1);");
  const my::ConnConfig cfg = my::testConfig();
  const std::string steps[] = {
      "failed to start transaction: ", "failed to set isolation level: ", "failed to start consistent snapshot: "};
  std::vector<std::string> seen;
  bool dumped = false;
  for (int limit = 1; limit <= 12 && !dumped; ++limit) {
    SCOPED_TRACE(limit);
    const std::string user = "nmy_lim_" + std::to_string(::getpid()) + "_" + std::to_string(limit);
    users_.push_back(user);
    ASSERT_TRUE(
        conn_->exec(ctx_, "CREATE USER '" + user + "'@'%' WITH MAX_QUERIES_PER_HOUR " + std::to_string(limit)).ok());
    ASSERT_TRUE(conn_->exec(ctx_, "GRANT SELECT, SHOW VIEW ON `" + src_ + "`.* TO '" + user + "'@'%'").ok());
    MySQLNativeEngine engine(
        {.Host = cfg.host, .Port = cfg.port, .PortExplicit = true, .User = user, .Database = src_, .Routines = false},
        nullptr);
    if (!engine.Connect(ctx_).ok()) continue;
    platform::io::StringWriter w;
    auto r = engine.Backup(ctx_, w);
    (void)engine.Close();
    if (r.ok()) {
      dumped = true;
      break;
    }
    const std::string& message = r.error().message();
    for (const std::string& step : steps) {
      if (message.find(step) == std::string::npos) continue;
      EXPECT_NE(message.find("max_queries_per_hour"), std::string::npos) << message;
      if (seen.empty() || seen.back() != step) seen.push_back(step);
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(steps), std::end(steps)));
}

}  // namespace
}  // namespace pellomar::pkg::nativeengine
