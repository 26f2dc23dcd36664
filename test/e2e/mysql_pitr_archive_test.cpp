// The MySQL-family point-in-time recovery archive on the whole road: an
// agent daemon whose console configuration names a schema of the test
// services' archive MariaDB as its MySQL target takes a base dump at the
// real console's request and streams the server's binlogs into it, so that
// the console holds the dump with its GTID coordinate and an unbroken run
// of binlog files from the dump's file on, each with its event times.
// Then an operator's restore of the schema to a point in time runs on the
// agent in a throwaway server and leaves exactly the rows up to it; a
// target the archive does not reach fails; and a restore cancelled from
// the jobs page while its replay runs ends so, a scheduled backup having
// completed meanwhile. The files closed while the console is away wait in
// the spool and arrive in order once it is back; a new target restarts
// the archiver; and an agent on a host with PostgreSQL only starts no
// binlog archiver.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/time.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/e2e/processes.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

// SQL as root on the archive MariaDB; the output trimmed.
Result<std::string> archiveServer(const std::string& sql) {
  PLM_ASSIGN_OR_RETURN(std::string out,
                       CustomerDatabases::mariadb_on(CustomerDatabases::mariadb_archive_server(), "", sql));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// `sql` as root on a server started on a kept restore data directory (as
// an operator would start it), which is stopped again.
Result<std::string> keptServer(const std::string& datadir, const std::string& sql) {
  namespace fs = std::filesystem;
  // Short: a socket path has at most 107 bytes.
  char made[] = "/tmp/pmk-XXXXXX";
  if (::mkdtemp(made) == nullptr) return Error("mkdtemp for the kept server failed");
  const std::string dir = made;
  std::error_code ec;
  ::chmod(dir.c_str(), 0777);
  const std::string sock = dir + "/k.sock";
  platform::proc::Command server;
  server.argv = {"/usr/sbin/mariadbd",
                 "--no-defaults",
                 "--datadir=" + datadir,
                 "--socket=" + sock,
                 "--skip-networking",
                 "--pid-file=" + dir + "/k.pid",
                 "--log-error=" + dir + "/k.log",
                 "--tmpdir=" + dir,
                 "--user=mysql"};
  PLM_ASSIGN_OR_RETURN(platform::proc::Process p, platform::proc::Process::start(server));
  auto client = [&](std::vector<std::string> argv) -> Result<std::string> {
    platform::proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    platform::io::StringWriter sink;
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(30));
    auto run = platform::proc::run_streaming(ctx, cmd, sink);
    if (!run.status.ok()) return errorf("%w: %s", run.status.error(), run.err);
    return sink.str();
  };
  Result<std::string> out = Error("kept server did not start");
  for (int i = 0; i < 600; ++i) {
    if (client({"mariadb", "--no-defaults", "--socket=" + sock, "-uroot", "-e", "SELECT 1"}).ok()) {
      out = client(
          {"mariadb", "--no-defaults", "--socket=" + sock, "-uroot", "--batch", "--skip-column-names", "-e", sql});
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  (void)client({"mariadb-admin", "--no-defaults", "--socket=" + sock, "-uroot", "shutdown"});
  (void)p.wait(Context::background());
  if (!out.ok()) {
    std::ifstream log(dir + "/k.log");
    std::stringstream text;
    text << log.rdbuf();
    out = errorf("%w | server log: %s", out.error(), text.str());
  }
  fs::remove_all(dir, ec);
  return out;
}

class MySQLPITRArchiveRoad : public AgentFixture {
 protected:
  void TearDown() override {
    if (!schema_.empty()) (void)archiveServer("DROP DATABASE IF EXISTS " + schema_);
    if (!otherSchema_.empty()) (void)archiveServer("DROP DATABASE IF EXISTS " + otherSchema_);
    if (!restoreBase_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(restoreBase_, ec);
    }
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
  // Restores to a point in time into `restoreBase`, kept for a look.
  AgentOptions restoringAgent(AgentOptions o, const std::string& restoreBase) {
    o.env["PELLOMAR_PITR_RESTORE"] = "true";
    o.env["PELLOMAR_PITR_RESTORE_DIR"] = restoreBase;
    o.env["PELLOMAR_PITR_RESTORE_KEEP"] = "true";
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "2s";
    return o;
  }
  // A fresh schema on the archive server with an orders table and what
  // `moreSQL` (statements, each after a semicolon) makes in it, registered
  // by a first run of the agent: its id in `db`.
  void registerSchema(const std::string& moreSQL, std::string& db) {
    ASSERT_FALSE(envOr("PELLOMAR_TEST_MARIADB_PITR_SOCKET").empty()) << "start the test services";
    auto suffix = platform::crypto::random_hex(4);
    ASSERT_TRUE(suffix.ok());
    schema_ = "shop_" + *suffix;
    ASSERT_TRUE(archiveServer("CREATE DATABASE " + schema_ + "; USE " + schema_ +
                              "; CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, item TEXT) ENGINE=InnoDB" +
                              moreSQL)
                    .ok());
    AgentProcess* first = start(archiveAgent(once("e2e-binlog", schema_)));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->wait_exit().ok());
    db = value("SELECT id::text FROM databases WHERE name = '" + schema_ + "' AND agent_id = $1",
               agent_id("e2e-binlog"));
    ASSERT_FALSE(db.empty());
  }
  void restoreToPointInTime(AgentProcess* agent, const std::string& db, const std::string& restoreBase);
  void cancelDuringALargeReplay(AgentProcess& agent, const std::string& db, const std::string& restoreBase);
  std::string schema_, otherSchema_, restoreBase_;

  void archiveOutlastsConsoleAndRetarget(AgentProcess& agent, const std::string& db, const std::string& baseFile);
  void postgresOnlyAgentStartsNoBinlogArchive(const std::string& db);
};

// Three batches into the schema with the target after the second, and
// another schema of the same server written meanwhile: the restore holds
// exactly the first two batches.
void MySQLPITRArchiveRoad::restoreToPointInTime(AgentProcess* agent, const std::string& db,
                                                const std::string& restoreBase) {
  namespace fs = std::filesystem;
  otherSchema_ = "sales_" + schema_.substr(schema_.find('_') + 1);
  // The table is made as an application makes it, in its own schema:
  // statements are replayed by the schema they ran in.
  ASSERT_TRUE(archiveServer("CREATE DATABASE " + otherSchema_ + "; CREATE TABLE " + otherSchema_ +
                            ".s (n INT) ENGINE=InnoDB; USE " + schema_ +
                            "; CREATE TABLE batches (batch INT, n INT) ENGINE=InnoDB")
                  .ok());
  auto batch = [&](int n) {
    EXPECT_TRUE(archiveServer(strf("INSERT INTO %s.batches SELECT %d, seq FROM %s.seq_1_to_50; INSERT INTO %s.s VALUES "
                                   "(%d)",
                                   schema_, n, schema_, otherSchema_, n))
                    .ok());
  };
  batch(1);
  batch(2);
  const std::string target = pausedTarget();
  // The third batch and the rotation that closes its file run early in one
  // second, so that the window's end (the file's last event) and the
  // batch's events carry the same stamp.
  const auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(20));
  batch(3);
  // The file that holds the third batch is closed and reaches the console.
  ASSERT_TRUE(archiveServer("FLUSH BINARY LOGS").ok());
  const std::string pastTarget = "SELECT (coalesce(max(last_event_at), 'epoch') > '" + target +
                                 "'::timestamptz)::text FROM mysql_binlog_segments WHERE database_id = $1::uuid";
  ASSERT_EQ(wait_value(pastTarget, db, "true"), "true");

  auto page = admin_->get("/admin/databases/" + db + "/pitr");
  ASSERT_TRUE(page.ok());
  ASSERT_FALSE(admin_->csrf().empty());
  const std::string job = requestPITRRestore(db, target, schema_);
  ASSERT_FALSE(job.empty());
  const std::string jobSQL = "SELECT %s FROM mysql_pitr_restore_jobs WHERE id = $1::uuid";
  EXPECT_EQ(wait_value(strf(jobSQL, "status"), job, "success"), "success")
      << value(strf(jobSQL, "coalesce(error_message, '')"), job);
  const std::string done = agent->wait_line({"mysql-pitr-restore: job " + job + " SUCCESS — "});
  EXPECT_NE(done.find("target reached=true, gtid_after=\"0-1-"), std::string::npos) << done;
  EXPECT_NE(done.find(", hasRows=true"), std::string::npos) << done;
  const std::string kept = restoreBase + "/pellomar-mysql-pitr-restore-" + job;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(restoreBase)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"pellomar-mysql-pitr-restore-" + job})
      << "only the kept, stopped data directory: no scratch, socket or lock entry";
  auto rows = keptServer(kept, "SELECT batch, count(*) FROM " + schema_ + ".batches GROUP BY batch ORDER BY batch");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  if (rows.ok()) {
    EXPECT_EQ(*rows, "1\t50\n2\t50\n");
  }
  fs::remove_all(kept);

  // The window's end as the console shows it: the third batch, stamped in
  // the same second as the file's last event, is replayed too.
  auto status = admin_->get("/api/v1/databases/" + db + "/pitr/status");
  ASSERT_TRUE(status.ok()) << status.error().message();
  const auto shown = nlohmann::json::parse(status->body, nullptr, false);
  ASSERT_TRUE(shown.is_object() && shown["restore_window"].is_object()) << status->body;
  const std::string end = shown["restore_window"].value("latest", "");
  const std::string endJob = requestPITRRestore(db, end, schema_);
  ASSERT_FALSE(endJob.empty());
  EXPECT_EQ(wait_value(strf(jobSQL, "status"), endJob, "success"), "success")
      << value(strf(jobSQL, "coalesce(error_message, '')"), endJob);
  const std::string endKept = restoreBase + "/pellomar-mysql-pitr-restore-" + endJob;
  auto all = keptServer(endKept, "SELECT batch, count(*) FROM " + schema_ + ".batches GROUP BY batch ORDER BY batch");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, "1\t50\n2\t50\n3\t50\n") << "restored to " << end;
  fs::remove_all(endKept);

  // The console offers no target outside the archive's window; a job
  // queued for one anyway (ten minutes after the last archived event)
  // fails on the agent and says why.
  const std::string late = value(
      "SELECT to_char((max(last_event_at) + interval '10 minutes') AT TIME ZONE 'UTC', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM mysql_binlog_segments WHERE database_id = $1::uuid",
      db);
  const std::string lateJob = value(
      "INSERT INTO mysql_pitr_restore_jobs (id, tenant_id, database_id, database_name, target_time, "
      "base_gtid_executed, basebackup_id, dry_run, status, created_at, updated_at) "
      "SELECT gen_random_uuid(), j.tenant_id, j.database_id, j.database_name, '" +
          late +
          "'::timestamptz, j.base_gtid_executed, j.basebackup_id, false, 'pending', now(), now() "
          "FROM mysql_pitr_restore_jobs j WHERE j.id = $1::uuid RETURNING id::text",
      job);
  ASSERT_FALSE(lateJob.empty());
  EXPECT_EQ(wait_value(strf(jobSQL, "status"), lateJob, "failed"), "failed");
  EXPECT_NE(value(strf(jobSQL, "coalesce(error_message, '')"), lateJob).find("target NOT reached"), std::string::npos);
  EXPECT_FALSE(agent->wait_line({"mysql-pitr-restore: job " + lateJob + " FAILED: ", "target NOT reached"}).empty());

  // Nothing of either run is left: a failed restore keeps no data
  // directory even with pitr-restore-keep, and no scratch or socket
  // directory or server remains.
  left.clear();
  for (const auto& e : fs::directory_iterator(restoreBase)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("pellomar-mysql-pitr-restore-") || name.starts_with("pmys-sock-")) << name;
  }
  platform::proc::Command ps;
  ps.argv = {"ps", "-eo", "args="};
  platform::io::StringWriter procs;
  ASSERT_TRUE(platform::proc::run_streaming(Context::background(), ps, procs).status.ok());
  EXPECT_EQ(procs.str().find("--datadir=" + restoreBase), std::string::npos) << procs.str();
}

// A restore whose replay has a large batch to apply, held while the
// decoder runs (SIGSTOP): a scheduled backup of the schema completes
// meanwhile, then a cancel from the jobs page ends the restore with
// "cancelled by server" and stops its server.
void MySQLPITRArchiveRoad::cancelDuringALargeReplay(AgentProcess& agent, const std::string& db,
                                                    const std::string& restoreBase) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(
        archiveServer(strf("INSERT INTO %s.batches SELECT 4, seq FROM %s.seq_1_to_50000", schema_, schema_)).ok());
  }
  const std::string target = pausedTarget();
  ASSERT_TRUE(archiveServer(strf("INSERT INTO %s.batches VALUES (5, 1); FLUSH BINARY LOGS", schema_)).ok());
  ASSERT_EQ(wait_value("SELECT (coalesce(max(last_event_at), 'epoch') > '" + target +
                           "'::timestamptz)::text FROM mysql_binlog_segments WHERE database_id = $1::uuid",
                       db, "true"),
            "true");

  const std::string job = requestPITRRestore(db, target, schema_);
  ASSERT_FALSE(job.empty());
  const std::string jobSQL = "SELECT %s FROM mysql_pitr_restore_jobs WHERE id = $1::uuid";
  pid_t decoder = 0;
  for (const auto end = std::chrono::steady_clock::now() + kGenerousWait;
       decoder == 0 && std::chrono::steady_clock::now() < end;) {
    // The job's own decoder: it reads the binlogs staged for this job.
    decoder = processWith("mariadb-binlog", {"--stop-datetime=", "pellomar-mysql-pitr-restore-" + job});
    if (decoder == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Held held(decoder);
  ASSERT_TRUE(held.held()) << "the replay's decoder not seen: " << value(strf(jobSQL, "status"), job) << " "
                           << value(strf(jobSQL, "coalesce(error_message, '')"), job);
  auto heldAt = inst_->db().query_value<std::string>(ctx(), "SELECT now()::text");
  ASSERT_TRUE(heldAt.ok());
  const std::string scheduled =
      "SELECT (count(*) > 0)::text FROM backups WHERE database_id = $1::uuid AND status = 'success' AND started_at > "
      "'" +
      *heldAt + "'::timestamptz";
  EXPECT_EQ(wait_value(scheduled, db, "true"), "true") << "a scheduled backup completes during the restore";
  EXPECT_EQ(value(strf(jobSQL, "status"), job), "running");

  EXPECT_EQ(submit("/admin/jobs", "/admin/jobs/cancel", {{"job_type", "MySQL-PITR"}, {"job_id", job}}),
            "/admin/jobs?action=cancelled");
  EXPECT_TRUE(agent.wait_log("job-control: cancelling job " + job));
  held.release();
  EXPECT_EQ(wait_value(strf(jobSQL, "coalesce(error_message, '')"), job, "cancelled by server"), "cancelled by server");
  EXPECT_EQ(value(strf(jobSQL, "status"), job), "failed");
  EXPECT_NE(agent.wait_line({"mysql-pitr-restore: job " + job + " FAILED: "}), "");
  // Its server stopped and its scratch and socket directories gone.
  EXPECT_EQ(processWith("mariadbd", {"--datadir=" + restoreBase}), 0);
  for (const auto& e : fs::directory_iterator(restoreBase)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("pmys-sock-") || name.ends_with(".scratch")) << name;
  }
  fs::remove_all(restoreBase + "/pellomar-mysql-pitr-restore-" + job);
}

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
  const std::string sales = "moved_" + schema_.substr(schema_.find('_') + 1);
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
  std::string db;
  ASSERT_NO_FATAL_FAILURE(registerSchema("", db));

  // Point-in-time recovery switched on for the schema through the token
  // API (the other test of the road uses the page): it queues the first
  // base dump and sets the agent's archive target.
  const std::string activated = call(operatorToken("pitr"), "POST", "/api/v1/databases/" + db + "/pitr/activate", "");
  ASSERT_EQ(activated.substr(0, 4), "202 ") << activated;
  EXPECT_EQ(value("SELECT count(*)::text FROM mysql_pitr_basebackups WHERE database_id = $1::uuid", db), "1")
      << "the activation queued the first base dump";
  EXPECT_EQ(value("SELECT config->'pitr_targets'->>'mysql' FROM agents WHERE id = $1", agent_id("e2e-binlog")), db);
  const auto gtid = archiveServer("SELECT @@GLOBAL.gtid_current_pos");
  ASSERT_TRUE(gtid.ok());

  // The throwaway server's account must reach the restore base: not below
  // the installation's private directory.
  char made[] = "/tmp/pellomar-e2e-mysql-restore-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  restoreBase_ = made;
  ASSERT_EQ(::chmod(made, 0711), 0);
  const std::string restoreBase = restoreBase_;
  // Scheduled backups of the schema go on beside the archive and the
  // restores.
  AgentOptions o = restoringAgent(archiveAgent(options("e2e-binlog")), restoreBase);
  o.env["PELLOMAR_BACKUP_INTERVAL"] = "15s";
  o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
  AgentProcess* agent = start(o);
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

  // Writes in bursts until the archiver has closed a file by its own
  // rotation and archived a file that holds them. A file can also close
  // for another reason first (anything flushing the server's logs), so the
  // writes go on until the rotation, which needs growth of the newest file.
  const std::string withGTIDs =
      "SELECT (count(*) > 0)::text FROM mysql_binlog_segments WHERE database_id = $1::uuid AND gtid_first <> '' "
      "AND first_event_at IS NOT NULL AND last_event_at IS NOT NULL";
  const std::string rotatedLine = "mysql-binlog-archive: rotated binlog to bound restore window";
  const auto until = std::chrono::steady_clock::now() + 2 * kGenerousWait;
  while ((value(withGTIDs, db) != "true" || agent->log().find(rotatedLine) == std::string::npos) &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(archiveServer("INSERT INTO " + schema_ + ".orders (item) VALUES ('a'),('b'),('c'),('d'),('e')").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(value(withGTIDs, db), "true");
  EXPECT_TRUE(agent->wait_log(rotatedLine));
  // From the dump's file on, no sequence number is missing.
  const std::string seqs =
      "SELECT (max(file_seq) - min(file_seq) + 1 = count(*))::text FROM mysql_binlog_segments WHERE database_id = "
      "$1::uuid AND file_seq >= " +
      std::to_string(std::stoll(baseFile.substr(baseFile.rfind('.') + 1)));
  EXPECT_EQ(value(seqs, db), "true");
  EXPECT_EQ(agent->log().find("STOPPED with fatal condition"), std::string::npos);

  restoreToPointInTime(agent, db, restoreBase);
  if (HasFatalFailure()) return;
  cancelDuringALargeReplay(*agent, db, restoreBase);
  if (HasFatalFailure()) return;
  archiveOutlastsConsoleAndRetarget(*agent, db, baseFile);
  if (HasFatalFailure()) return;
  postgresOnlyAgentStartsNoBinlogArchive(db);
  if (HasFatalFailure()) return;

  auto exit = agent->terminate();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
}

// Point-in-time recovery switched on from the PITR page of a schema of the
// archive MariaDB: the page queues the first base dump, the agent starts
// archiving, and the window opens once a file after the dump is archived.
// Then the server purges binlogs that the agent, stopped meanwhile, never
// captured: the archive starts a new chain with exactly one base dump
// however often the agent reports since, the console shows the one gap
// between the chains and the agent's word of it, and a restore to a moment
// of the new chain brings back exactly the rows committed up to it.
TEST_F(MySQLPITRArchiveRoad, ActivatedArchiveRestartsItsChainAfterAPurge) {
  std::string db;
  ASSERT_NO_FATAL_FAILURE(registerSchema("; CREATE TABLE batches (batch INT, n INT) ENGINE=InnoDB", db));
  char made[] = "/tmp/pellomar-e2e-mysql-restore-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  restoreBase_ = made;
  ASSERT_EQ(::chmod(made, 0711), 0);
  const AgentOptions o = restoringAgent(archiveAgent(options("e2e-binlog")), restoreBase_);
  AgentProcess* agent = start(o);
  ASSERT_NE(agent, nullptr);

  const std::string statusPath = "/api/v1/databases/" + db + "/pitr/status";
  auto window = [&]() -> nlohmann::json {
    auto status = admin_->get(statusPath);
    if (!status.ok() || status->status != 200) return nullptr;
    auto doc = nlohmann::json::parse(status->body, nullptr, false);
    return doc.is_object() && doc["restore_window"].is_object() ? doc["restore_window"] : nlohmann::json();
  };
  EXPECT_TRUE(window().is_null());
  const std::string page = "/admin/databases/" + db + "/pitr";
  ASSERT_EQ(submit(page, page + "/activate", {}), page + "?success=pitr_activated");
  const std::string dumps = "SELECT count(*)::text FROM mysql_pitr_basebackups WHERE database_id = $1::uuid";
  EXPECT_EQ(value(dumps, db), "1") << "the page queued the first base dump";
  ASSERT_TRUE(agent->wait_log("mysql-binlog-archive: started (spool="));
  const std::string latest =
      "SELECT %s FROM mysql_pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at DESC LIMIT 1";
  ASSERT_EQ(wait_value(strf(latest, "status"), db, "uploaded"), "uploaded")
      << value(strf(latest, "coalesce(error_message, '')"), db);
  ASSERT_TRUE(archiveServer("INSERT INTO " + schema_ + ".orders (item) VALUES ('first'); FLUSH BINARY LOGS").ok());
  nlohmann::json opened;
  for (const auto until = std::chrono::steady_clock::now() + kGenerousWait;
       (opened = window()).is_null() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_FALSE(opened.is_null()) << "the window opens after the first base dump";
  // The window's times carry their fraction of a second: compared as
  // instants.
  auto opensAt = platform::text::parse_rfc3339(opened.value("earliest", ""));
  auto completed = platform::text::parse_rfc3339(
      value("SELECT to_char(completed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM "
            "mysql_pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at LIMIT 1",
            db));
  ASSERT_TRUE(opensAt.ok() && completed.ok()) << opened.dump();
  EXPECT_GE(*opensAt, *completed) << opened.dump();

  // The agent stops; the server writes on, rotates twice and purges
  // every file but its newest.
  ASSERT_TRUE(agent->terminate().ok());
  ASSERT_TRUE(archiveServer(strf("INSERT INTO %s.orders (item) VALUES ('away'); FLUSH BINARY LOGS; INSERT INTO "
                                 "%s.orders (item) VALUES ('away'); FLUSH BINARY LOGS",
                                 schema_, schema_))
                  .ok());
  auto newest = archiveServer("SHOW MASTER STATUS");
  ASSERT_TRUE(newest.ok());
  const std::string chainStart = newest->substr(0, newest->find('\t'));
  // The server keeps a file that a dump thread still reads, and the
  // stopped agent's may linger until it notices.
  std::string earliest;
  for (const auto until = std::chrono::steady_clock::now() + kGenerousWait;
       earliest != chainStart && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(archiveServer("PURGE BINARY LOGS TO '" + chainStart + "'").ok());
    auto logs = archiveServer("SHOW BINARY LOGS");
    ASSERT_TRUE(logs.ok());
    earliest = logs->substr(0, logs->find('\t'));
    if (earliest != chainStart) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(earliest, chainStart);
  const std::string lastOld = value(
      "SELECT binlog_file FROM mysql_binlog_segments WHERE database_id = $1::uuid ORDER BY file_seq DESC LIMIT 1", db);
  ASSERT_FALSE(lastOld.empty());
  auto restartedAt = inst_->db().query_value<std::string>(ctx(), "SELECT now()::text");
  ASSERT_TRUE(restartedAt.ok());

  // The host's agent again, with the backup key it had.
  AgentOptions again = o;
  again.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = agent->encryption_key_file();
  agent = start(again);
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(agent->wait_log("mysql-binlog-archive: binlog gap — the server purged binlogs after seq "));
  const std::string since = "SELECT %s FROM mysql_pitr_basebackups WHERE database_id = $1::uuid AND created_at > '" +
                            *restartedAt + "'::timestamptz";
  ASSERT_EQ(wait_value(strf(since, "string_agg(status, ',')"), db, "uploaded"), "uploaded")
      << value(strf(since, "string_agg(coalesce(error_message, ''), ',')"), db);
  // The agent's word of the gap reaches the console.
  const std::string told = "SELECT (strpos(mysql_binlog_archive_error, 'PITR continuity is broken before " +
                           chainStart + ",') > 0)::text FROM agents WHERE id = $1";
  EXPECT_EQ(wait_value(told, agent_id("e2e-binlog"), "true"), "true");
  auto notice = admin_->get(page);
  ASSERT_TRUE(notice.ok());
  const size_t noticeAt = notice->body.find("id=\"pitr-binlog-archive-error\">");
  ASSERT_NE(noticeAt, std::string::npos) << "the PITR page shows the agent's word of the gap";
  EXPECT_NE(notice->body.find("PITR continuity is broken before " + chainStart + ",", noticeAt), std::string::npos);

  // Batches in the new chain, the target after the second.
  auto batch = [&](int n) {
    EXPECT_TRUE(
        archiveServer(strf("INSERT INTO %s.batches SELECT %d, seq FROM %s.seq_1_to_50", schema_, n, schema_)).ok());
  };
  batch(1);
  batch(2);
  const std::string target = pausedTarget();
  batch(3);
  ASSERT_TRUE(archiveServer("FLUSH BINARY LOGS").ok());
  EXPECT_TRUE(agent->wait_log("mysql-binlog-archive: archived segment " + chainStart));
  ASSERT_EQ(wait_value("SELECT (coalesce(max(last_event_at), 'epoch') > '" + target +
                           "'::timestamptz)::text FROM mysql_binlog_segments WHERE database_id = $1::uuid",
                       db, "true"),
            "true");

  // Heartbeats later, and the archiver's next files, no second dump.
  const std::string seen = "SELECT last_seen_at::text FROM agents WHERE id = $1";
  for (int beats = 0; beats < 5; ++beats) {
    const std::string was = value(seen, agent_id("e2e-binlog"));
    std::string now = was;
    for (const auto until = std::chrono::steady_clock::now() + kGenerousWait;
         now == was && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      now = value(seen, agent_id("e2e-binlog"));
    }
    ASSERT_NE(now, was) << "the agent reports";
  }
  EXPECT_EQ(value(strf(since, "count(*)::text"), db), "1");
  EXPECT_EQ(agent->log().find("STOPPED with fatal condition"), std::string::npos);

  // The coverage shows the one gap, between the old chain's last file and
  // the new chain's first.
  auto coverage = admin_->get("/api/v1/databases/" + db + "/pitr/coverage");
  ASSERT_TRUE(coverage.ok());
  const auto shown = nlohmann::json::parse(coverage->body, nullptr, false);
  ASSERT_TRUE(shown.is_object() && shown["gaps"].is_array()) << coverage->body;
  ASSERT_EQ(shown["gaps"].size(), 1u) << coverage->body;
  EXPECT_EQ(shown["gaps"][0].value("after_segment", ""), lastOld) << coverage->body;
  EXPECT_EQ(shown["gaps"][0].value("before_segment", ""), chainStart) << coverage->body;

  // A restore to the target, from the new chain's base dump.
  auto form = admin_->get(page);
  ASSERT_TRUE(form.ok());
  const std::string job = requestPITRRestore(db, target, schema_);
  ASSERT_FALSE(job.empty());
  const std::string jobSQL = "SELECT %s FROM mysql_pitr_restore_jobs WHERE id = $1::uuid";
  ASSERT_EQ(wait_past(strf(jobSQL, "status"), job, {"pending", "claimed", "running"}, 3 * kGenerousWait), "success")
      << value(strf(jobSQL, "coalesce(error_message, '')"), job);
  EXPECT_EQ(value(strf(jobSQL, "basebackup_id::text"), job), value(strf(since, "min(id::text)"), db));
  const std::string kept = restoreBase_ + "/pellomar-mysql-pitr-restore-" + job;
  auto rows = keptServer(kept, "SELECT batch, count(*) FROM " + schema_ + ".batches GROUP BY batch ORDER BY batch");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(*rows, "1\t50\n2\t50\n");

  auto exit = agent->terminate();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
}

}  // namespace
}  // namespace pellomar::e2e
