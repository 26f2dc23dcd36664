// Exact restores from end to end: PostgreSQL and MariaDB databases of many
// shapes (every object kind the agent's engine writes, and the shapes that
// dumps and replays have got wrong) are backed up by a real agent on the
// dump tools' road and on its own engine's, proved by the post-backup
// verification and by a drill, restored into new databases through the
// console's API, and compared with their sources: the schema as the dump
// tools print it, and every table's rows.
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cmd/agent/native/mysql_fixture_testing.hpp"
#include "internal/platform/crypto/random.hpp"
#include "pkg/nativeengine/postgres_backup_testing.hpp"
#include "pkg/nativeengine/postgres_dump_testing.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

// The MariaDB shapes besides the engine's fixture: a sequence that has
// handed out values, a system-versioned table with history, a MERGE table
// written through, table features in their own clauses, and a view over a
// view whose name sorts later. The last view carries CHECK OPTION,
// which the dump tool's stand-in views cannot replay; it goes into the
// engine's database only (kCheckedViews).
constexpr const char* kMariaDBShapes = R"SQL(
CREATE SEQUENCE seq_orders START WITH 100 INCREMENT BY 5;
SELECT NEXTVAL(seq_orders), NEXTVAL(seq_orders), NEXTVAL(seq_orders);
CREATE TABLE versioned (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING;
INSERT INTO versioned SELECT seq, seq FROM seq_1_to_300;
UPDATE versioned SET v = v + 1000 WHERE id <= 100;
DELETE FROM versioned WHERE id > 290;
CREATE TABLE plain_rows (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;
INSERT INTO plain_rows SELECT seq, seq % 50 FROM seq_1_to_2000;
CREATE TABLE parted (id INT NOT NULL, at DATE NOT NULL, PRIMARY KEY (id, at)) ENGINE=InnoDB
  PARTITION BY RANGE (YEAR(at)) (PARTITION p2024 VALUES LESS THAN (2025), PARTITION pmax VALUES LESS THAN MAXVALUE);
INSERT INTO parted SELECT seq, DATE '2024-06-01' + INTERVAL seq DAY FROM seq_1_to_600;
CREATE TABLE merged_1 (id INT NOT NULL, KEY (id)) ENGINE=MyISAM;
CREATE TABLE merged_2 LIKE merged_1;
INSERT INTO merged_1 SELECT seq FROM seq_1_to_40;
CREATE TABLE a_merged (id INT NOT NULL, KEY (id)) ENGINE=MERGE UNION=(merged_1, merged_2) INSERT_METHOD=LAST;
INSERT INTO a_merged SELECT seq FROM seq_41_to_70;
-- Columns invisible, generated and of every common type, an
-- application-time period, keys on blobs and geometry, the other storage
-- engines, keys that cascade, triggers placed before others, and hash and
-- sub-partitions.
CREATE TABLE shape_inv (id INT PRIMARY KEY, secret INT INVISIBLE, g INT AS (id * 2) VIRTUAL, h INT AS (id + 1) STORED INVISIBLE);
INSERT INTO shape_inv (id, secret) VALUES (1, 42), (2, 43);
CREATE TABLE shape_per (id INT, s DATE, e DATE, PERIOD FOR p(s, e), UNIQUE (id, p WITHOUT OVERLAPS));
INSERT INTO shape_per VALUES (1, '2024-01-01', '2024-02-01'), (1, '2024-03-01', '2024-04-01');
CREATE TABLE shape_bu (id INT PRIMARY KEY, b BLOB, UNIQUE (b));
INSERT INTO shape_bu VALUES (1, 'x'), (2, 'y');
CREATE TABLE shape_csv (id INT NOT NULL) ENGINE=CSV; INSERT INTO shape_csv VALUES (1);
CREATE TABLE shape_mem (id INT) ENGINE=MEMORY; INSERT INTO shape_mem VALUES (2);
CREATE TABLE shape_aria (id INT, t TEXT, FULLTEXT (t)) ENGINE=Aria; INSERT INTO shape_aria VALUES (3, 'hello world');
CREATE TABLE shape_geo (id INT PRIMARY KEY, g GEOMETRY NOT NULL, SPATIAL INDEX (g)) ENGINE=InnoDB;
INSERT INTO shape_geo VALUES (1, ST_GeomFromText('POINT(1 2)')), (2, ST_GeomFromText('LINESTRING(0 0,1 1)'));
CREATE TABLE shape_kinds (id INT AUTO_INCREMENT PRIMARY KEY, e ENUM('a','b'), st SET('x','y','z'), y YEAR, d DECIMAL(65,30),
  ts TIMESTAMP(6) NULL, u BIGINT UNSIGNED, c CHAR(3) CHARACTER SET latin1, j JSON CHECK (JSON_VALID(j)), CHECK (y > 1990)) AUTO_INCREMENT=500;
INSERT INTO shape_kinds (e, st, y, d, ts, u, c, j) VALUES ('b', 'x,z', 2024, 1.5, '2024-01-02 03:04:05.123456', 18446744073709551615, 'äb', '{"a": 1}'), (NULL, '', NULL, NULL, NULL, 0, '', NULL);
CREATE TABLE shape_parent (id INT PRIMARY KEY) ENGINE=InnoDB;
CREATE TABLE shape_child (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES shape_parent (id) ON DELETE CASCADE ON UPDATE SET NULL) ENGINE=InnoDB;
INSERT INTO shape_parent VALUES (1), (2); INSERT INTO shape_child VALUES (1, 1), (2, NULL);
CREATE TRIGGER shape_t1 BEFORE INSERT ON shape_child FOR EACH ROW SET NEW.p = NEW.p;
CREATE TRIGGER shape_t2 BEFORE INSERT ON shape_child FOR EACH ROW PRECEDES shape_t1 SET NEW.id = NEW.id;
CREATE TABLE shape_hash (id INT NOT NULL, PRIMARY KEY (id)) PARTITION BY HASH (id) PARTITIONS 3;
INSERT INTO shape_hash SELECT seq FROM seq_1_to_20;
CREATE TABLE shape_sub (id INT NOT NULL, at DATE NOT NULL) PARTITION BY RANGE (YEAR(at)) SUBPARTITION BY HASH (id) SUBPARTITIONS 2
  (PARTITION p0 VALUES LESS THAN (2025), PARTITION p1 VALUES LESS THAN MAXVALUE);
INSERT INTO shape_sub VALUES (1, '2024-01-01'), (2, '2026-01-01');
CREATE VIEW z_rows AS SELECT id, v FROM plain_rows WHERE v > 0;
CREATE VIEW a_rows AS SELECT id, v FROM z_rows WHERE v < 40;
)SQL";
constexpr const char* kCheckedViews =
    "CREATE VIEW a_checked AS SELECT id, v FROM z_rows WHERE v < 30 WITH CHECK OPTION";

// The lines of a query's output.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Rows of the bulk tables; bench/exact-restore sets millions, the test
// suite none.
int64_t bulkRows() {
  const std::string v = envOr("PELLOMAR_EXACT_ROWS");
  return v.empty() ? 0 : std::stoll(v);
}
// How long a backup, a drill or a restore of the databases may take.
Duration jobDeadline() { return kGenerousWait + base::seconds(bulkRows() / 5000); }

// The bench's report: each step's figures and each comparison of a source
// with its copy, one line each. The test suite runs without bulk rows and
// prints none of it.
void benchLine(const std::string& text) {
  if (bulkRows() > 0) std::cout << "bench: " << text << std::endl;
}
// The agent's own lines of what it did, with its times, for the report.
void benchAgentSteps(const std::string& road, const std::string& log) {
  for (const std::string& line : lines(log)) {
    for (const char* step : {"restore-verify PASS for ", "restore-drill PASS for ", "restore-to-db: job "}) {
      const size_t at = line.find(step);
      if (at != std::string::npos && line.find(" PASS", at) != std::string::npos) {
        benchLine(road + " agent: " + line.substr(at));
      }
    }
  }
}
// Each entry of two maps side by side: equal, or both texts.
void benchCompare(const std::string& what, const std::map<std::string, std::string>& source,
                  const std::map<std::string, std::string>& copy) {
  std::map<std::string, std::pair<std::string, std::string>> both;
  for (const auto& [k, v] : source) both[k].first = v;
  for (const auto& [k, v] : copy) both[k].second = v;
  // One line each: the servers' answers lose their line feeds and tabs.
  const auto flat = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& c : text) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
  };
  for (auto [k, v] : both) {
    v = {flat(v.first), flat(v.second)};
    benchLine(what + " " + k + ": " +
              (v.first == v.second ? "equal (" + v.first + ")" : "DIFFERS source=" + v.first + " copy=" + v.second));
  }
}

class ExactRestoreRoad : public AgentFixture {
 protected:
  // A daemon over `include` on the road `engine` (the native engine's
  // mode): backed up at once, drills and restores polled every second.
  AgentOptions road(const std::string& machine, const std::string& include, const std::string& engine) {
    AgentOptions o = options(machine);
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = include;
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.env["PELLOMAR_BACKUP_INTERVAL"] = "1h";
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
    o.env["PELLOMAR_AGENT_NATIVE_ENGINE"] = engine;
    return o;
  }
  // The id of the agent's successful backup of `db`.
  std::string backupOf(const std::string& agent, const std::string& db) {
    return value(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
        "AND d.name = '" +
            db + "' AND b.status::text = 'success' ORDER BY b.created_at DESC LIMIT 1",
        agent);
  }
  // Restores the agent's backup of `db` into the new database `target`
  // through the API; the job's end as "status|error".
  std::string restoreInto(const std::string& token, const std::string& agent, const std::string& db,
                          const std::string& target) {
    const std::string id = value("SELECT id::text FROM databases WHERE agent_id = $1 AND name = '" + db + "'", agent);
    const std::string queued =
        call(token, "POST", "/api/v1/databases/" + id + "/restore-to-db", R"({"target_name":")" + target + R"("})");
    EXPECT_EQ(queued.substr(0, 4), "202 ") << queued;
    const std::string job = value("SELECT id::text FROM restore_to_db_jobs WHERE target_name = $1", target);
    EXPECT_FALSE(job.empty()) << queued;
    return wait_value(
        "SELECT concat_ws('|', status, COALESCE(error_message, '')) FROM restore_to_db_jobs "
        "WHERE id::text = $1 AND status NOT IN ('pending', 'running')",
        job, "success|", jobDeadline());
  }
  // Queues a drill of the agent's backup of `db` as the scheduler does; its
  // end as "status|success|row_count_ok".
  std::string drill(const std::string& agent, const std::string& db) {
    const std::string id = value(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status) "
        "VALUES (gen_random_uuid(), $1::uuid, '" +
            db + "', '" + backupOf(agent, db) + "'::uuid, 'queued') RETURNING drill_id::text",
        tenant_);
    EXPECT_FALSE(id.empty());
    return wait_value(
        "SELECT concat_ws('|', status, success, row_count_ok) FROM drill_runs "
        "WHERE drill_id::text = $1 AND status IN ('success', 'failed')",
        id, "success|t|t", jobDeadline());
  }

  // Every table's (and materialized view's) own rows, counted and hashed.
  static std::map<std::string, std::string> pgRows(const std::string& db) {
    std::map<std::string, std::string> out;
    auto tables = CustomerDatabases::postgres_value(
        db,
        "SELECT string_agg(relkind::text || quote_ident(n.nspname) || '.' || quote_ident(c.relname), E'\\n' "
        "ORDER BY n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relkind IN ('r', 'p', 'm') AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
        "AND n.nspname NOT LIKE 'pg_toast%'");
    EXPECT_TRUE(tables.ok()) << tables.error().message();
    if (!tables.ok()) return out;
    for (const std::string& line : lines(*tables)) {
      const std::string name = line.substr(1);
      const std::string sql =
          line[0] == 'm' ? "SELECT count(*)::text || ' ' || md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), "
                           "'')) FROM " +
                               name + " t"
                         : pkg::nativeengine::roundtrip::tableDigestSQL(name);
      auto digest = CustomerDatabases::postgres_value(db, sql);
      out[name] = digest.ok() ? *digest : "error: " + digest.error().message();
    }
    return out;
  }
  std::string pgSchema(const std::string& db) {
    return pkg::nativeengine::testing::schemaOnlyDump(ctx(), CustomerDatabases::postgres_url(db),
                                                      inst_->dir() + "/schema-" + db + ".sql");
  }
  // The schema as mariadb-dump prints it, routines, triggers and events
  // included.
  static std::string myStructure(const std::string& db) {
    auto env = customer_server_env();
    EXPECT_TRUE(env.ok());
    if (!env.ok()) return "";
    platform::proc::Command cmd;
    cmd.argv = {
        "mariadb-dump", "--host",          (*env)["MYSQL_HOST"], "--port",    (*env)["MYSQL_PORT"], "--protocol",
        "TCP",          "--user",          (*env)["MYSQL_USER"], "--no-data", "--routines",         "--triggers",
        "--events",     "--skip-comments", "--skip-dump-date",   db};
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter out;
    auto [c, cancel] = Context::background().with_timeout(base::seconds(60));
    auto run = platform::proc::run_streaming(c, cmd, out);
    EXPECT_TRUE(run.status.ok()) << run.err;
    return out.str();
  }
  // CHECKSUM TABLE of every table but the system-versioned ones, whose
  // current rows are hashed in key order instead.
  static std::map<std::string, std::string> myRows(const std::string& db) {
    std::map<std::string, std::string> out;
    auto tables = CustomerDatabases::mariadb_in(
        db,
        "SELECT CONCAT(TABLE_TYPE, ':', HEX(TABLE_NAME)) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        "DATABASE() AND TABLE_TYPE <> 'VIEW' ORDER BY TABLE_NAME");
    EXPECT_TRUE(tables.ok()) << tables.error().message();
    if (!tables.ok()) return out;
    for (const std::string& line : lines(*tables)) {
      const size_t colon = line.find(':');
      const std::string type = line.substr(0, colon);
      const std::string name = "UNHEX('" + line.substr(colon + 1) + "')";
      // The name is chosen by the fixture, some with backquotes and line
      // feeds: it reaches the statement through a prepared text.
      const std::string sql =
          type == "SYSTEM VERSIONED"
              ? "SET @q = CONCAT('SELECT COUNT(*), MD5(GROUP_CONCAT(CONCAT_WS(\\',\\', id, v) ORDER BY id)) FROM `', "
                "REPLACE(" +
                    name + ", '`', '``'), '`'); PREPARE s FROM @q; EXECUTE s"
              : "SET @q = CONCAT('CHECKSUM TABLE `', REPLACE(" + name +
                    ", '`', '``'), '`'); PREPARE s FROM @q; EXECUTE s";
      auto digest = CustomerDatabases::mariadb_in(db, sql);
      std::string text = digest.ok() ? *digest : "error: " + digest.error().message();
      // CHECKSUM TABLE names the table with its database first.
      if (type != "SYSTEM VERSIONED") {
        const size_t tab = text.rfind('\t');
        if (tab != std::string::npos) text = text.substr(tab + 1);
      }
      out[type + " " + line.substr(colon + 1)] = text;
    }
    return out;
  }
};

TEST_F(ExactRestoreRoad, EveryShapeComesBackOnBothRoadsAndEveryProofHolds) {
  const std::string suffix = platform::crypto::random_hex(3).value_or("0");
  CustomerDatabases dbs;
  const std::string token = operatorToken("exact_" + suffix);
  const std::string pgFixture = test::slurp(PELLOMAR_NATIVE_PG_FIXTURE) + test::slurp(PELLOMAR_EXACT_PG_SHAPES);
  struct roadCase {
    std::string engine, machine, pg, my;
  };
  const std::vector<roadCase> roads = {
      {"off", "e2e-exact-tool", "exact_pg_tool_" + suffix, "exact_my_tool_" + suffix},
      {"require", "e2e-exact-native", "exact_pg_nat_" + suffix, "exact_my_nat_" + suffix}};
  // The CHECK OPTION view on the tool road: the dump tool writes what its
  // own replay refuses, and the verification must say so.
  const std::string checked = "exact_my_chk_" + suffix;
  for (const auto& r : roads) {
    ASSERT_TRUE(dbs.postgres(r.pg).ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec(r.pg, pgFixture).ok());
    ASSERT_TRUE(dbs.mariadb_database(r.my).ok());
    auto seeded =
        CustomerDatabases::mariadb_in(r.my, std::string(agent::native::fixtures::kMySQLFixture) + kMariaDBShapes +
                                                (r.engine == "require" ? kCheckedViews : ""));
    ASSERT_TRUE(seeded.ok()) << seeded.error().message();
    // Registered for the clean-up; the restores create them.
    for (const std::string& copy : {r.pg + "_copy"}) {
      ASSERT_TRUE(dbs.postgres(copy).ok());
      ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "DROP DATABASE " + copy).ok());
    }
    ASSERT_TRUE(dbs.mariadb_database(r.my + "_copy").ok());
    ASSERT_TRUE(CustomerDatabases::mariadb_in("", "DROP DATABASE " + r.my + "_copy").ok());
  }
  // The bench's bulk: a table of the shape of the usual load generators'
  // on each server.
  if (const int64_t n = bulkRows(); n > 0) {
    for (const auto& r : roads) {
      ASSERT_TRUE(CustomerDatabases::postgres_exec(
                      r.pg,
                      "CREATE TABLE public.bulk_accounts (aid int PRIMARY KEY, bid int NOT NULL, abalance int, "
                      "filler char(84)); INSERT INTO public.bulk_accounts SELECT g, g / 100000, 0, '' "
                      "FROM generate_series(1, " +
                          std::to_string(n) + ") g")
                      .ok());
      ASSERT_TRUE(CustomerDatabases::mariadb_in(
                      r.my,
                      "CREATE TABLE bulk_sb (id INT PRIMARY KEY, k INT NOT NULL, c CHAR(120), pad CHAR(60), "
                      "KEY k_1 (k)) ENGINE=InnoDB; INSERT INTO bulk_sb SELECT seq, seq % 10007, "
                      "REPEAT(CHAR(97 + seq % 26), 120), REPEAT('p', 60) FROM seq_1_to_" +
                          std::to_string(n))
                      .ok());
    }
  }
  ASSERT_TRUE(dbs.mariadb_database(checked).ok());
  ASSERT_TRUE(CustomerDatabases::mariadb_in(checked, std::string(kMariaDBShapes) + kCheckedViews).ok());

  std::vector<AgentProcess*> agents;
  for (const auto& r : roads) {
    const std::string include = r.pg + "," + r.my + (r.engine == "off" ? "," + checked : "");
    AgentProcess* a = start(road(r.machine, include, r.engine));
    ASSERT_NE(a, nullptr);
    agents.push_back(a);
  }
  for (size_t i = 0; i < roads.size(); ++i) {
    const auto& r = roads[i];
    SCOPED_TRACE(r.engine);
    AgentProcess* a = agents[i];
    const std::string agent = agent_id(r.machine);
    for (const std::string& db : {r.pg, r.my}) {
      EXPECT_TRUE(a->wait_log("restore-verify PASS for " + db, jobDeadline())) << a->log();
      EXPECT_FALSE(backupOf(agent, db).empty()) << db << "\n" << a->log();
    }
    if (r.engine == "require") {
      EXPECT_EQ(value("SELECT string_agg(DISTINCT b.engine_used, ',') FROM backups b JOIN databases d "
                      "ON d.id = b.database_id WHERE d.agent_id = $1 AND b.status::text = 'success'",
                      agent),
                "native-library");
    } else {
      // Loud: never a verified backup, and the reason in the log.
      EXPECT_TRUE(a->wait_log("restore-verify FAIL for " + checked)) << a->log();
      EXPECT_FALSE(a->log().find("restore-verify PASS for " + checked) != std::string::npos) << a->log();
    }
  }

  for (size_t i = 0; i < roads.size(); ++i) {
    const auto& r = roads[i];
    SCOPED_TRACE(r.engine);
    const std::string agent = agent_id(r.machine);
    EXPECT_EQ(drill(agent, r.pg), "success|t|t") << agents[i]->log();
    EXPECT_EQ(drill(agent, r.my), "success|t|t") << agents[i]->log();
    ASSERT_EQ(restoreInto(token, agent, r.pg, r.pg + "_copy"), "success|") << agents[i]->log();
    ASSERT_EQ(restoreInto(token, agent, r.my, r.my + "_copy"), "success|") << agents[i]->log();

    const std::string road = r.engine == "off" ? "tool road" : "native road";
    benchAgentSteps(road, agents[i]->log());
    for (const std::string& db : {r.pg, r.my}) {
      benchLine(road + " backup " + db + ": " +
                value("SELECT concat_ws(' ', b.engine_used, b.size_bytes || ' bytes', b.duration_ms || ' ms') "
                      "FROM backups b WHERE b.id::text = $1",
                      backupOf(agent, db)));
    }

    const std::string before = pgSchema(r.pg), after = pgSchema(r.pg + "_copy");
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(before == after) << "schema differs\n--- source\n" << before << "\n--- copy\n" << after;
    benchLine(road + " postgres pg_dump --schema-only: " +
              (before == after ? "equal (" + std::to_string(before.size()) + " bytes)" : "DIFFERS"));
    const auto sourceRows = pgRows(r.pg);
    EXPECT_GT(sourceRows.size(), 20u);
    const auto copyRows = pgRows(r.pg + "_copy");
    EXPECT_EQ(copyRows, sourceRows);
    benchCompare(road + " postgres rows", sourceRows, copyRows);

    const std::string myBefore = myStructure(r.my), myAfter = myStructure(r.my + "_copy");
    ASSERT_FALSE(myBefore.empty());
    EXPECT_TRUE(myBefore == myAfter) << "schema differs\n--- source\n" << myBefore << "\n--- copy\n" << myAfter;
    benchLine(road + " mariadb mariadb-dump --no-data --routines --triggers --events: " +
              (myBefore == myAfter ? "equal (" + std::to_string(myBefore.size()) + " bytes)" : "DIFFERS"));
    auto myRowsBefore = myRows(r.my), myRowsAfter = myRows(r.my + "_copy");
    EXPECT_GT(myRowsBefore.size(), 8u);
    if (r.engine == "off") {
      // mariadb-dump writes a FLOAT with six significant digits, so the
      // largest float of `num` comes back as another number on the tool
      // road (the engine's road writes it exactly); every other column of
      // the table must still be equal.
      const std::string num = "BASE TABLE 6E756D", rest =
                                                       "SELECT COUNT(*), MD5(GROUP_CONCAT(CONCAT_WS(',', id, d, "
                                                       "HEX(b1), HEX(b13), g, u) ORDER BY id)) FROM num";
      const std::string restSource = CustomerDatabases::mariadb_in(r.my, rest).value_or("source"),
                        restCopy = CustomerDatabases::mariadb_in(r.my + "_copy", rest).value_or("copy");
      EXPECT_EQ(restCopy, restSource);
      benchCompare(road + " mariadb rows but the FLOAT column", {{num, restSource}}, {{num, restCopy}});
      myRowsBefore.erase(num);
      myRowsAfter.erase(num);
    }
    EXPECT_EQ(myRowsAfter, myRowsBefore);
    benchCompare(road + " mariadb rows", myRowsBefore, myRowsAfter);
  }
}

}  // namespace
}  // namespace pellomar::e2e
