// The MySQL-family point-in-time recovery archive on the whole road: an
// agent daemon whose console configuration names a schema of the test
// services' archive MariaDB as its MySQL target takes a base dump at the
// real console's request and streams the server's binlogs into it, so that
// the console holds the dump with its GTID coordinate and an unbroken run
// of binlog files from the dump's file on, each with its event times. The
// files closed while the console is away wait in the spool and arrive in
// order once it is back; a new target restarts the archiver; and an agent
// on a host with PostgreSQL only starts no binlog archiver.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/platform/crypto/random.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

std::string envOr(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// SQL as root on the archive MariaDB; the output trimmed.
Result<std::string> archiveServer(const std::string& sql) {
  platform::proc::Command cmd;
  cmd.argv = {"mariadb",
              "--no-defaults",
              "--socket",
              envOr("PELLOMAR_TEST_MARIADB_PITR_SOCKET"),
              "-uroot",
              "--batch",
              "--skip-column-names",
              "-e",
              sql};
  cmd.stderr_mode = platform::proc::Stdio::Pipe;
  platform::io::StringWriter sink;
  auto [ctx, cancel] = Context::background().with_timeout(base::seconds(60));
  auto run = platform::proc::run_streaming(ctx, cmd, sink);
  if (!run.status.ok()) return errorf("mariadb: %w: %s", run.status.error(), run.err);
  std::string out = sink.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class MySQLPITRArchiveRoad : public AgentFixture {
 protected:
  void TearDown() override {
    if (!schema_.empty()) (void)archiveServer("DROP DATABASE IF EXISTS " + schema_);
    AgentFixture::TearDown();
  }
  AgentOptions archiveAgent(AgentOptions o) {
    o.env["MYSQL_HOST"] = envOr("PELLOMAR_TEST_MARIADB_PITR_HOST");
    o.env["MYSQL_PORT"] = envOr("PELLOMAR_TEST_MARIADB_PITR_PORT");
    o.env["MYSQL_USER"] = envOr("PELLOMAR_TEST_MARIADB_PITR_AGENT_USER");
    o.env["MYSQL_PWD"] = envOr("PELLOMAR_TEST_MARIADB_PITR_PASSWORD");
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = schema_;
    return o;
  }
  std::string schema_;

  void archiveOutlastsConsoleAndRetarget(AgentProcess& agent, const std::string& db, const std::string& baseFile);
  void postgresOnlyAgentStartsNoBinlogArchive(const std::string& db);
};

// After the chain: the console away for 40 s while the server writes and
// rotates, then the archive moved to a sibling schema, then an agent on a
// host without a MySQL-family server.
void MySQLPITRArchiveRoad::archiveOutlastsConsoleAndRetarget(AgentProcess& agent, const std::string& db,
                                                             const std::string& baseFile) {
  const std::string started = agent.wait_line({"mysql-binlog-archive: started (spool="});
  const size_t from = started.find("spool=") + 6;
  const std::string spool = started.substr(from, started.find(' ', from) - from);
  auto current = [] {
    auto status = archiveServer("SHOW MASTER STATUS");
    return status.ok() ? status->substr(0, status->find('\t')) : "";
  };

  // Files the server closes while the console is away stay in the spool.
  const std::string url = inst_->console().base_url();
  ASSERT_TRUE(inst_->stop_console().ok());
  std::vector<std::string> closed;
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (int i = 0; std::chrono::steady_clock::now() < back; ++i) {
    ASSERT_TRUE(archiveServer("INSERT INTO " + schema_ + ".orders (item) VALUES ('away')").ok());
    if (i % 6 == 5) {
      closed.push_back(current());
      ASSERT_TRUE(archiveServer("FLUSH BINARY LOGS").ok());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ASSERT_GE(closed.size(), 2u);
  for (const auto& name : closed) {
    EXPECT_TRUE(fs::exists(spool + "/" + name)) << spool << "/" << name;
    EXPECT_EQ(value("SELECT count(*)::text FROM mysql_binlog_segments WHERE binlog_file = '" + name +
                        "' AND database_id = $1::uuid",
                    db),
              "0");
  }
  ASSERT_TRUE(inst_->start_console(std::stoi(url.substr(url.rfind(':') + 1)), console_env()).ok());
  for (const auto& name : closed) EXPECT_TRUE(agent.wait_log("mysql-binlog-archive: archived segment " + name));
  // In order, and still without a gap from the dump's file on.
  const std::string log = agent.log();
  for (size_t i = 1; i < closed.size(); ++i) {
    EXPECT_LT(log.find("archived segment " + closed[i - 1]), log.find("archived segment " + closed[i]));
  }
  EXPECT_EQ(value("SELECT (max(file_seq) - min(file_seq) + 1 = count(*))::text FROM mysql_binlog_segments WHERE "
                  "database_id = $1::uuid AND file_seq >= " +
                      std::to_string(std::stoll(baseFile.substr(baseFile.rfind('.') + 1))),
                  db),
            "true");
  for (const auto& name : closed) EXPECT_FALSE(fs::exists(spool + "/" + name)) << name;

  // The console's target moved to a sibling schema: the archiver stops and
  // starts again for it.
  const std::string sales = "sales_" + schema_.substr(schema_.find('_') + 1);
  struct dropSchema {
    std::string name;
    ~dropSchema() { (void)archiveServer("DROP DATABASE IF EXISTS " + name); }
  } dropSales{sales};
  ASSERT_TRUE(archiveServer("CREATE DATABASE " + sales).ok());
  auto salesID = inst_->db().query_value<std::string>(
      ctx(),
      "INSERT INTO databases (tenant_id, name, engine, agent_id) SELECT tenant_id, $2, engine, agent_id "
      "FROM databases WHERE id = $1::uuid RETURNING id::text",
      db, sales);
  ASSERT_TRUE(salesID.ok()) << salesID.error().message();
  auto moved = inst_->db().exec_params(
      ctx(), "UPDATE agents SET config = jsonb_set(config, '{pitr_targets,mysql}', to_jsonb($2::text)) WHERE id = $1",
      agent_id("e2e-binlog"), *salesID);
  ASSERT_TRUE(moved.ok() && *moved == 1);
  EXPECT_TRUE(
      agent.wait_log("mysql-binlog-archive: PITR target changed " + db + " → " + *salesID + ", restarting archiver"));
  EXPECT_NE(agent.wait_line({"mysql-binlog-archive: started (spool=", "database=" + *salesID}), "");
  EXPECT_EQ(agent.log().find("STOPPED with fatal condition"), std::string::npos);
}

// An agent whose host has PostgreSQL only, given the console's MySQL
// target and archive switch, starts no binlog archiver and reports no
// error of one.
void MySQLPITRArchiveRoad::postgresOnlyAgentStartsNoBinlogArchive(const std::string& db) {
  AgentOptions o = options("e2e-binlog-pg");
  for (const char* name : {"MYSQL_HOST", "MYSQL_PORT", "MYSQL_USER", "MYSQL_PWD"}) o.env[name] = "";
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = schema_;
  AgentProcess* pgOnly = start(o);
  ASSERT_NE(pgOnly, nullptr);
  const std::string id = agent_id("e2e-binlog-pg");
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM agents WHERE id = $1", id, "1"), "1");
  auto set = inst_->db().exec_params(
      ctx(),
      "UPDATE agents SET config = jsonb_set(jsonb_set(COALESCE(config, '{}'::jsonb), '{wal_archive}', 'true'), "
      "'{pitr_targets}', jsonb_build_object('mysql', $2::text)) WHERE id = $1",
      id, db);
  ASSERT_TRUE(set.ok() && *set == 1);
  // The switch reached it: its PostgreSQL side, with no target of its own,
  // says so.
  EXPECT_EQ(wait_value("SELECT wal_archive_error FROM agents WHERE id = $1", id, "PITR deaktiviert: keine Ziel-DB"),
            "PITR deaktiviert: keine Ziel-DB");
  EXPECT_EQ(pgOnly->log().find("mysql-binlog-archive"), std::string::npos) << pgOnly->log();
  auto exit = pgOnly->terminate();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
}

TEST_F(MySQLPITRArchiveRoad, BaseDumpAndBinlogsFormOneChain) {
  ASSERT_FALSE(envOr("PELLOMAR_TEST_MARIADB_PITR_SOCKET").empty()) << "start the test services";
  auto suffix = platform::crypto::random_hex(4);
  ASSERT_TRUE(suffix.ok());
  schema_ = "shop_" + *suffix;
  ASSERT_TRUE(archiveServer("CREATE DATABASE " + schema_ + "; CREATE TABLE " + schema_ +
                            ".orders (id INT AUTO_INCREMENT PRIMARY KEY, item TEXT) ENGINE=InnoDB")
                  .ok());
  AgentProcess* first = start(archiveAgent(once("e2e-binlog", schema_)));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_exit().ok());
  const std::string db =
      value("SELECT id::text FROM databases WHERE name = '" + schema_ + "' AND agent_id = $1", agent_id("e2e-binlog"));
  ASSERT_FALSE(db.empty());

  // Point-in-time recovery switched on for the schema, as activation
  // stores it in the agent's configuration.
  auto set = inst_->db().exec_params(
      ctx(),
      "UPDATE agents SET config = jsonb_set(jsonb_set(COALESCE(config, '{}'::jsonb), '{wal_archive}', 'true'), "
      "'{pitr_targets}', jsonb_build_object('mysql', $2::text)) WHERE id = $1",
      agent_id("e2e-binlog"), db);
  ASSERT_TRUE(set.ok() && *set == 1);
  const auto gtid = archiveServer("SELECT @@GLOBAL.gtid_current_pos");
  ASSERT_TRUE(gtid.ok());

  AgentProcess* agent = start(archiveAgent(options("e2e-binlog")));
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->wait_log("mysql-binlog-archive: started (spool="));
  const std::string latest =
      "SELECT %s FROM mysql_pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at DESC LIMIT 1";
  ASSERT_EQ(wait_value(strf(latest, "status"), db, "uploaded"), "uploaded")
      << value(strf(latest, "coalesce(error_message, '')"), db);
  // Nothing was written since the GTID was read: the dump's own
  // coordinate is that state.
  EXPECT_EQ(value(strf(latest, "gtid_executed"), db), *gtid);
  const std::string baseFile = value(strf(latest, "binlog_file"), db);
  ASSERT_FALSE(baseFile.empty());
  EXPECT_TRUE(agent->wait_log("pitr-mysql-basebackup: job "));

  // Writes in bursts until the archiver has closed and archived a file
  // that holds them.
  const std::string withGTIDs =
      "SELECT (count(*) > 0)::text FROM mysql_binlog_segments WHERE database_id = $1::uuid AND gtid_first <> '' "
      "AND first_event_at IS NOT NULL AND last_event_at IS NOT NULL";
  const auto until = std::chrono::steady_clock::now() + kGenerousWait;
  while (value(withGTIDs, db) != "true" && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(archiveServer("INSERT INTO " + schema_ + ".orders (item) VALUES ('a'),('b'),('c'),('d'),('e')").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(value(withGTIDs, db), "true");
  EXPECT_TRUE(agent->wait_log("mysql-binlog-archive: rotated binlog to bound restore window"));
  // From the dump's file on, no sequence number is missing.
  const std::string seqs =
      "SELECT (max(file_seq) - min(file_seq) + 1 = count(*))::text FROM mysql_binlog_segments WHERE database_id = "
      "$1::uuid AND file_seq >= " +
      std::to_string(std::stoll(baseFile.substr(baseFile.rfind('.') + 1)));
  EXPECT_EQ(value(seqs, db), "true");
  EXPECT_EQ(agent->log().find("STOPPED with fatal condition"), std::string::npos);

  archiveOutlastsConsoleAndRetarget(*agent, db, baseFile);
  if (HasFatalFailure()) return;
  postgresOnlyAgentStartsNoBinlogArchive(db);
  if (HasFatalFailure()) return;

  auto exit = agent->terminate();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
}

}  // namespace
}  // namespace pellomar::e2e
