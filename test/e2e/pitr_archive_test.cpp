// The agent's point-in-time recovery on the whole road: an agent daemon
// with WAL archiving on for a database of the protected PostgreSQL 15
// cluster asks the real console for a base backup, takes and uploads it,
// and streams the cluster's WAL from a slot of its own into the console,
// which then holds an unbroken chain from the base backup to the last
// switched segment; the PITR page draws that chain, and the window's end
// follows the next switched segment. An operator's restore to a time inside
// that chain is then claimed by the same agent at its next poll, recovered
// in a throwaway instance and reported back.
//
// Then the road under strain: the console away for 30 s while the cluster
// keeps switching segments; a base backup above the multipart threshold; a
// restore held while its recovery instance starts, beside heartbeats and a
// scheduled backup, and cancelled from the jobs page; SIGTERM to the agent
// while a base backup waits for its checkpoint and the console is away; and
// the archive switched off from the PITR page.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/pitr/lsn.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/time.hpp"
#include "test/e2e/agent_fixture.hpp"
#include "test/e2e/processes.hpp"

namespace pellomar::e2e {
namespace {

namespace fs = std::filesystem;

std::string walFileNow() {
  auto name = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name(pg_current_wal_lsn())");
  return name.ok() ? *name : "";
}

// The customer server's clock, in microseconds since the epoch; 0 when it
// cannot be read.
int64_t serverMicros() {
  auto v = CustomerDatabases::postgres_value("pitrroad",
                                             "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint::text");
  return v.ok() ? std::stoll(*v) : 0;
}

// The newest transaction end the console's index holds for `db`, as the
// console writes times (RFC 3339, the fraction without trailing zeros);
// empty when there is none. The query's text is in microseconds.
std::string lastArchivedXact(const std::function<std::string(const std::string&)>& query) {
  const std::string text = query(
      "SELECT coalesce(to_char(max(last_xact_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), '') "
      "FROM wal_segments WHERE database_id = $1::uuid");
  auto t = platform::text::parse_rfc3339(text);
  return t.ok() ? platform::text::format_rfc3339_nano(*t) : "";
}

// Polls until the customer server's clock has passed `micros`.
bool serverClockPast(int64_t micros) {
  for (const auto until = std::chrono::steady_clock::now() + kGenerousWait; std::chrono::steady_clock::now() < until;) {
    if (serverMicros() > micros) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// `sql` in database `db` of a server started on the kept restore data
// directory `pgdata` as its owner, on a socket of its own (as an operator
// would look at it), which is stopped again; the rows on lines, their
// columns split by tabs.
Result<std::string> keptPostgres(const std::string& pgdata, const std::string& db, const std::string& sql) {
  struct stat st {};
  if (::stat(pgdata.c_str(), &st) != 0) return errorf("kept data directory %s: not there", pgdata);
  // Short: a socket path has at most 107 bytes.
  char made[] = "/tmp/ppk-XXXXXX";
  if (::mkdtemp(made) == nullptr) return Error("mkdtemp for the kept server failed");
  const std::string dir = made;
  ::chmod(dir.c_str(), 0777);
  auto run = [&](std::vector<std::string> argv, bool asOwner) -> Result<std::string> {
    platform::proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.stderr_mode = platform::proc::Stdio::Pipe;
    if (asOwner && st.st_uid != ::geteuid()) cmd.credential = platform::proc::Command::Credential{st.st_uid, st.st_gid};
    platform::io::StringWriter sink;
    auto [ctx, cancel] = Context::background().with_timeout(base::seconds(180));
    auto ran = platform::proc::run_streaming(ctx, cmd, sink);
    if (!ran.status.ok()) return errorf("%s: %w: %s", cmd.argv.front(), ran.status.error(), ran.err);
    return sink.str();
  };
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  Result<std::string> out =
      run({bin + "pg_ctl", "-D", pgdata, "-w", "-t", "120", "-l", dir + "/log", "-o",
           "-c port=5432 -c listen_addresses='' -c unix_socket_directories='" + dir + "' -c archive_mode=off", "start"},
          true);
  if (out.ok()) {
    out = run(
        {bin + "psql", "-X", "-h", dir, "-p", "5432", "-U", "postgres", "-d", db, "-A", "-t", "-F", "\t", "-c", sql},
        false);
    (void)run({bin + "pg_ctl", "-D", pgdata, "-m", "fast", "-w", "-t", "60", "stop"}, true);
  }
  if (!out.ok()) out = errorf("%w | server log: %s", out.error(), test::slurp(dir + "/log"));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

class PITRArchiveRoad : public AgentFixture {
 protected:
  // The retention worker runs its cycles seconds apart (the first one
  // still waits its start-up delay).
  std::map<std::string, std::string> console_env() override { return {{"RETENTION_PRUNE_INTERVAL", "5s"}}; }
  void TearDown() override {
    // A slot the agent could not drop at its end must not pin the shared
    // cluster's WAL.
    if (!slot_.empty()) {
      (void)CustomerDatabases::postgres_exec(
          "postgres", "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '" +
                          slot_ + "' AND NOT active");
    }
    AgentFixture::TearDown();
  }

  int consolePort() {
    const std::string url = inst_->console().base_url();
    return std::stoi(url.substr(url.rfind(':') + 1));
  }
  // Polls until `sql` yields something other than `was`; the last value.
  std::string waitChange(const std::string& sql, const std::string& id, const std::string& was) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while ((seen = value(sql, id)) == was && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }
  // The status of base-backup job `job` once it has left "pending" and
  // "uploading"; a large one may take longer than one generous wait.
  std::string settledBasebackup(const std::string& job) {
    const std::string sql = "SELECT status FROM pitr_basebackups WHERE id = $1::uuid";
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 3 * kGenerousWait;
    while (((seen = value(sql, job)) == "pending" || seen == "uploading") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return seen;
  }
  // Whether the console lists every segment from `first` to `last` of
  // `db`; the names it holds otherwise.
  std::string chainGap(const std::string& db, const std::string& first, const std::string& last) {
    auto from = pitr::ParseWALName(first);
    auto to = pitr::ParseWALName(last);
    if (!from.ok() || !to.ok() || from->Segment > to->Segment) return "bad range " + first + " … " + last;
    const std::string want = std::to_string(to->Segment - from->Segment + 1);
    const std::string sql =
        "SELECT count(DISTINCT segment_name)::text FROM wal_segments WHERE database_id = $1::uuid AND segment_name "
        "BETWEEN '" +
        first + "' AND '" + last + "'";
    if (wait_value(sql, db, want) == want) return "";
    return first + " … " + last + ": " +
           value(
               "SELECT string_agg(segment_name, ',' ORDER BY segment_name) FROM wal_segments WHERE database_id = "
               "$1::uuid",
               db);
  }
  std::string newestBasebackup(const std::string& db) {
    return value("SELECT id::text FROM pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at DESC LIMIT 1",
                 db);
  }
  std::string queueBasebackup(const std::string& db) {
    const std::string page = "/admin/databases/" + db + "/pitr";
    return submit(page, page + "/rebasebackup", {});
  }

  // A first run of the agent registers pitrroad: its id in `db`. Then the
  // daemon's options in `o`: a slot of its own, and restores to a point in
  // time, kept for a look afterwards, in `restoreBase`, a base the
  // throwaway server's account can reach.
  void prepareAgent(std::string& db, AgentOptions& o, std::string& restoreBase) {
    AgentProcess* first = start(once("e2e-pitr", "pitrroad"));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->wait_exit().ok());
    db = value("SELECT id::text FROM databases WHERE name = 'pitrroad' AND agent_id = $1", agent_id("e2e-pitr"));
    ASSERT_FALSE(db.empty());
    auto suffix = platform::crypto::random_hex(6);
    ASSERT_TRUE(suffix.ok());
    slot_ = "pellomar_e2e_" + *suffix;
    o = options("e2e-pitr");
    o.env["PELLOMAR_WAL_SLOT"] = slot_;
    restoreBase = inst_->dir() + "/pitr-restore";
    ASSERT_EQ(::chmod(inst_->dir().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(restoreBase.c_str(), 0711), 0);
    o.env["PELLOMAR_PITR_RESTORE"] = "true";
    o.env["PELLOMAR_PITR_RESTORE_DIR"] = restoreBase;
    o.env["PELLOMAR_PITR_RESTORE_KEEP"] = "true";
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "2s";
    o.env["PELLOMAR_PG_BINDIR"] = "/usr/lib/postgresql/15/bin";
  }

  void consoleAwayWhileWALGrows(const std::string& db);
  void multipartBasebackup(AgentProcess& agent, const std::string& db);
  void restoreHeldAndCancelled(AgentProcess& agent, const std::string& db, const std::string& restoreBase);
  void sigtermDuringBasebackup(AgentProcess*& agent, const AgentOptions& o, const std::string& db);
  void archiveSwitchedOff(AgentProcess& agent, const std::string& db);

  std::string slot_;
};

// The console away for 30 s while the cluster keeps switching segments:
// the agent keeps each finished one in its spool and, once the console is
// back, hands over all of them, so the chain has no gap.
void PITRArchiveRoad::consoleAwayWhileWALGrows(const std::string& db) {
  const std::string from = walFileNow();
  ASSERT_FALSE(from.empty());
  const int port = consolePort();
  ASSERT_TRUE(inst_->stop_console().ok());
  std::vector<std::string> switched;
  const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < back) {
    ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "INSERT INTO t SELECT generate_series(1, 1000)").ok());
    switched.push_back(walFileNow());
    ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  ASSERT_GE(switched.size(), 2u);
  // The first of them finished long ago: it waits in the spool.
  // The agent's instance directory below its TMPDIR holds the spool.
  std::string spool;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(inst_->dir() + "/host/agent-tmp", ec)) {
    if (fs::is_directory(e.path() / "pellomar-wal" / slot_)) spool = (e.path() / "pellomar-wal" / slot_).string();
  }
  ASSERT_FALSE(spool.empty());
  EXPECT_TRUE(fs::exists(spool + "/" + switched.front())) << spool;
  ASSERT_TRUE(inst_->start_console(port, console_env()).ok());
  EXPECT_EQ(chainGap(db, from, switched.back()), "");
  EXPECT_FALSE(fs::exists(spool + "/" + switched.front())) << "handed over, then removed from the spool";
}

// A base backup above the agent's multipart threshold (50 MiB) goes up in
// parts; the console's checksum is that of the artifact it stored.
void PITRArchiveRoad::multipartBasebackup(AgentProcess& agent, const std::string& db) {
  // Random rows, which neither the server nor the agent can make smaller.
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad",
                                               "CREATE EXTENSION IF NOT EXISTS pgcrypto; CREATE TABLE big (b bytea); "
                                               "INSERT INTO big SELECT gen_random_bytes(1024) FROM "
                                               "generate_series(1, 153600)")
                  .ok());
  ASSERT_EQ(queueBasebackup(db), "/admin/databases/" + db + "/pitr?success=pitr_rebasebackup");
  const std::string job = newestBasebackup(db);
  ASSERT_FALSE(job.empty());
  ASSERT_EQ(settledBasebackup(job), "uploaded")
      << value("SELECT coalesce(error_message, '') FROM pitr_basebackups WHERE id = $1::uuid", job);
  EXPECT_NE(agent.wait_line({"pitr-basebackup: uploading ", " via resumable multipart (job " + job + ")"}), "");
  EXPECT_TRUE(agent.wait_log("pitr-basebackup: job " + job + " uploaded ("));
  std::error_code ec;
  EXPECT_GT(fs::file_size(artifact(job), ec), uintmax_t{150} << 20) << ec.message();
  const std::string checksum = value("SELECT checksum FROM pitr_basebackups WHERE id = $1::uuid", job);
  ASSERT_EQ(checksum.size(), 64u);
  Status same = pipeline("sha256sum \"$1\" | cut -c1-64 | grep -qx \"$2\"", {artifact(job), checksum});
  EXPECT_TRUE(same.ok()) << "the checksum is the stored artifact's: " << (same.ok() ? "" : same.error().message());
}

// A restore of that base backup, held while its recovery instance starts
// (pg_ctl stopped): the agent's heartbeats go on and a scheduled backup of
// shop completes meanwhile; a cancel from the jobs page then ends it, and
// the recovery instance is stopped.
void PITRArchiveRoad::restoreHeldAndCancelled(AgentProcess& agent, const std::string& db,
                                              const std::string& restoreBase) {
  // The agent's restore poll may have made it again already.
  std::error_code made;
  fs::create_directories(restoreBase, made);
  ASSERT_EQ(::chmod(restoreBase.c_str(), 0711), 0) << made.message();
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "INSERT INTO r SELECT 4 FROM generate_series(1, 50)").ok());
  const std::string target = pausedTarget();
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "INSERT INTO r SELECT 5 FROM generate_series(1, 50)").ok());
  const std::string after = walFileNow();
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
  ASSERT_TRUE(agent.wait_log("wal-archive: archived segment " + after));

  const std::string job = requestPITRRestore(db, target, "pitrroad");
  ASSERT_FALSE(job.empty());

  // The signal file is written just before the instance starts; pg_ctl
  // then waits at least a tenth of a second for the server.
  const std::string pgdata = restoreBase + "/pellomar-pitr-restore-" + job;
  const std::string jobStatus = "SELECT status FROM pitr_jobs WHERE id = $1::uuid";
  const auto until = std::chrono::steady_clock::now() + base::seconds(300);
  for (int i = 1; !fs::exists(pgdata + "/recovery.signal") && std::chrono::steady_clock::now() < until; ++i) {
    if (i % 100 == 0 && value(jobStatus, job) == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(pgdata + "/recovery.signal"))
      << value("SELECT error_message FROM pitr_jobs WHERE id = $1::uuid", job);
  pid_t pgCtl = 0;
  for (const auto end = std::chrono::steady_clock::now() + base::seconds(20);
       pgCtl == 0 && std::chrono::steady_clock::now() < end;) {
    pgCtl = processWith("pg_ctl", {"/pellomar-pitr-restore-" + job, "start"});
  }
  Held held(pgCtl);
  ASSERT_TRUE(held.held()) << "pg_ctl of the recovery instance not seen: "
                           << value("SELECT status || ' ' || error_message FROM pitr_jobs WHERE id = $1::uuid", job);
  auto heldAt = inst_->db().query_value<std::string>(ctx(), "SELECT now()::text");
  ASSERT_TRUE(heldAt.ok());
  EXPECT_EQ(value(jobStatus, job), "running");

  const std::string seen = "SELECT last_seen_at::text FROM agents WHERE id = $1";
  const std::string agentID = agent_id("e2e-pitr");
  const std::string first = value(seen, agentID);
  const std::string second = waitChange(seen, agentID, first);
  EXPECT_NE(second, first) << "heartbeats go on during the restore";
  EXPECT_NE(waitChange(seen, agentID, second), second);
  const std::string scheduled =
      "SELECT (count(*) > 0)::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = 'shop' "
      "AND d.agent_id = $1 AND b.status = 'success' AND b.started_at > '" +
      *heldAt + "'::timestamptz";
  EXPECT_EQ(wait_value(scheduled, agentID, "true"), "true") << "a scheduled backup completes during the restore";
  EXPECT_EQ(value(jobStatus, job), "running");

  EXPECT_EQ(submit("/admin/jobs", "/admin/jobs/cancel", {{"job_type", "PITR-Restore"}, {"job_id", job}}),
            "/admin/jobs?action=cancelled");
  EXPECT_TRUE(agent.wait_log("job-control: cancelling job " + job));
  held.release();
  EXPECT_EQ(wait_value("SELECT error_message FROM pitr_jobs WHERE id = $1::uuid", job, "cancelled by server"),
            "cancelled by server");
  EXPECT_EQ(value(jobStatus, job), "failed");
  EXPECT_NE(agent.wait_line({"pitr-restore: job " + job + " FAILED: "}), "");
  // Its instance stopped, its socket directory gone; only the kept data
  // directory stays.
  EXPECT_EQ(processWith("postgres", {"/pellomar-pitr-restore-" + job}), 0);
  for (const auto& e : fs::directory_iterator(restoreBase)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("ppg-sock-")) << e.path();
  }
  fs::remove_all(restoreBase);
}

// SIGTERM while a base backup waits for its checkpoint (the cluster's
// checkpointer held) and the console is away: the agent ends with its
// report, "cancelled by server", queued, and delivers it once both are
// back.
void PITRArchiveRoad::sigtermDuringBasebackup(AgentProcess*& agent, const AgentOptions& o, const std::string& db) {
  auto checkpointer = CustomerDatabases::postgres_value(
      "postgres", "SELECT pid::text FROM pg_stat_activity WHERE backend_type = 'checkpointer'");
  ASSERT_TRUE(checkpointer.ok()) << checkpointer.error().message();
  Held held(static_cast<pid_t>(std::stol(*checkpointer)));
  ASSERT_TRUE(held.held());
  ASSERT_EQ(queueBasebackup(db), "/admin/databases/" + db + "/pitr?success=pitr_rebasebackup");
  const std::string job = newestBasebackup(db);
  ASSERT_TRUE(agent->wait_log("pitr-basebackup: claimed job " + job));
  std::string waiting;
  for (const auto until = std::chrono::steady_clock::now() + kGenerousWait;
       waiting != "1" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto n = CustomerDatabases::postgres_value(
        "postgres",
        "SELECT count(*)::text FROM pg_stat_activity WHERE backend_type = 'walsender' AND wait_event IN "
        "('CheckpointStart', 'CheckpointDone')");
    waiting = n.ok() ? *n : "";
  }
  ASSERT_EQ(waiting, "1") << "pg_basebackup waits for its checkpoint";

  const int port = consolePort();
  ASSERT_TRUE(inst_->stop_console().ok());
  auto exit = agent->terminate();
  held.release();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_TRUE(agent->wait_log("pitr-basebackup: execution failed for job " + job));

  // The report waits in the agent's queue.
  std::string queued;
  std::error_code ec;
  const std::string reportName = "pitr_basebackup-" + platform::crypto::sha256_hex(job) + ".json";
  for (auto it = fs::recursive_directory_iterator(inst_->dir() + "/host/agent-completions", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == reportName) queued = it->path().string();
  }
  ASSERT_FALSE(queued.empty()) << reportName;
  const auto kept = nlohmann::json::parse(test::slurp(queued), nullptr, false);
  ASSERT_TRUE(kept.is_object() && kept.contains("body") && kept["body"].is_string());
  const auto body = nlohmann::json::parse(kept["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.value("status", ""), "cancelled");
  EXPECT_EQ(body.value("error", ""), "cancelled by server");

  // Both back: the report is delivered, and the console, holding nothing of
  // that job, queues it again for the agent, which takes it to the end.
  ASSERT_TRUE(inst_->start_console(port, console_env()).ok());
  agent = start(o);
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(agent->wait_log("reconciled queued report: pitr_basebackup " + job));
  EXPECT_FALSE(fs::exists(queued));
  EXPECT_EQ(settledBasebackup(job), "uploaded")
      << value("SELECT coalesce(error_message, '') FROM pitr_basebackups WHERE id = $1::uuid", job);
  ASSERT_TRUE(agent->wait_log("wal-archive: started (slot=" + slot_));
}

// The archive switched off on the PITR page: the agent stops its receiver
// and drops its slot, and its heartbeats no longer report archiving,
// although its own option asks for it.
void PITRArchiveRoad::archiveSwitchedOff(AgentProcess& agent, const std::string& db) {
  const std::string page = "/admin/databases/" + db + "/pitr";
  ASSERT_EQ(submit(page, page + "/wal-toggle", {{"wal_archive", "off"}}), page + "?success=wal_toggled");
  EXPECT_TRUE(agent.wait_log("wal-archive: dropped replication slot \"" + slot_ + "\""));
  auto left = CustomerDatabases::postgres_value(
      "postgres", "SELECT count(*)::text FROM pg_replication_slots WHERE slot_name = '" + slot_ + "'");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, "0");
  EXPECT_EQ(processWith("pg_receivewal", {slot_}), 0);
  EXPECT_EQ(wait_value("SELECT wal_archive_enabled::text FROM agents WHERE id = $1", agent_id("e2e-pitr"), "false"),
            "false");
}

TEST_F(PITRArchiveRoad, BaseBackupAndWALFormOneChain) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("pitrroad").ok());
  std::string db, restoreBase;
  AgentOptions o;
  ASSERT_NO_FATAL_FAILURE(prepareAgent(db, o, restoreBase));
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "pitrroad,shop";
  o.env["PELLOMAR_WAL_ARCHIVE"] = "true";
  o.env["PELLOMAR_DATABASE_ID"] = db;
  o.args = {"--multipart-threshold=52428800"};
  // Scheduled backups of shop beside the archive; pitrroad, backed up just
  // now, waits for its own hour.
  ASSERT_TRUE(dbs.postgres("shop").ok());
  ASSERT_TRUE(
      CustomerDatabases::postgres_exec("shop", "CREATE TABLE orders (id int); INSERT INTO orders VALUES (1)").ok());
  o.env["PELLOMAR_BACKUP_INTERVAL"] = "15s";
  o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
  {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    ASSERT_TRUE(inst_->db()
                    .exec_params(ctx(), "UPDATE databases SET backup_schedule_hour = $1 WHERE id = $2::uuid",
                                 (utc.tm_hour + 12) % 24, db)
                    .ok());
  }
  AgentProcess* agent = start(o);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->wait_log("wal-archive: started (slot=" + slot_));
  EXPECT_TRUE(agent->wait_log("wal-archive: created physical replication slot \"" + slot_ + "\""));

  // The run's cold-start request queued a job, which the agent took.
  const std::string latest =
      "SELECT %s FROM pitr_basebackups WHERE database_id = $1::uuid ORDER BY created_at DESC LIMIT 1";
  ASSERT_EQ(wait_value(strf(latest, "status"), db, "uploaded"), "uploaded")
      << value(strf(latest, "coalesce(error_message, '')"), db);
  const std::string id = value(strf(latest, "id::text"), db);
  const std::string checksum = value(strf(latest, "checksum"), db);
  // Both positions as the console keeps them (numbers), the end after the
  // start.
  const uint64_t lsnStart = std::stoull("0" + value(strf(latest, "lsn_start::text"), db));
  const uint64_t lsnEndValue = std::stoull("0" + value(strf(latest, "lsn_end::text"), db));
  ASSERT_GT(lsnStart, 0u);
  ASSERT_GT(lsnEndValue, lsnStart);
  const std::string lsnEnd = pitr::formatLSN(lsnEndValue);
  EXPECT_EQ(checksum.size(), 64u);
  const std::string stored = test::slurp(artifact(id));
  ASSERT_FALSE(stored.empty()) << artifact(id);
  EXPECT_EQ(platform::crypto::sha256_hex(stored), checksum) << "the checksum is the stored artifact's";

  // Writes and switches after the backup: every segment from the one that
  // holds the backup's end reaches the console.
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "CREATE TABLE t (n int)").ok());
  std::string last;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "INSERT INTO t SELECT generate_series(1, 1000)").ok());
    auto name = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name(pg_current_wal_lsn())");
    ASSERT_TRUE(name.ok());
    last = *name;
    ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
  }
  auto firstName = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name('" + lsnEnd + "'::pg_lsn)");
  ASSERT_TRUE(firstName.ok());
  auto from = pitr::ParseWALName(*firstName);
  auto to = pitr::ParseWALName(last);
  ASSERT_TRUE(from.ok() && to.ok());
  ASSERT_LE(from->Segment, to->Segment);
  const std::string count = std::to_string(to->Segment - from->Segment + 1);
  const std::string chainSQL =
      "SELECT count(DISTINCT segment_name)::text FROM wal_segments WHERE database_id = "
      "$1::uuid AND segment_name BETWEEN '" +
      *firstName + "' AND '" + last + "'";
  EXPECT_EQ(wait_value(chainSQL, db, count), count)
      << *firstName << " … " << last << ": "
      << value(
             "SELECT string_agg(segment_name, ',' ORDER BY segment_name) FROM wal_segments WHERE database_id = "
             "$1::uuid",
             db);
  EXPECT_TRUE(agent->wait_log("wal-archive: archived segment " + last));

  // The PITR page draws that archive: one arc per segment of the last
  // week, no gap, the base backup's dot, no drill yet, and the window.
  // The agent goes on archiving, so the page is taken again until no
  // segment arrived while it was drawn.
  const std::string pitrPage = "/admin/databases/" + db + "/pitr?lang=de";
  const std::string inWeekSQL =
      "SELECT count(*)::text FROM wal_segments WHERE database_id = $1::uuid AND char_length(segment_name) = 24 "
      "AND archived_at >= now() - interval '7 days'";
  std::string inWeek = value(inWeekSQL, db);
  auto shown = admin_->get(pitrPage);
  for (int attempt = 0; attempt < 10; ++attempt) {
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    const std::string after = value(inWeekSQL, db);
    if (after == inWeek) break;
    inWeek = after;
    shown = admin_->get(pitrPage);
  }
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  ASSERT_EQ(shown->status, 200) << shown->body.substr(0, 300);
  size_t arcs = 0;
  for (size_t at = shown->body.find("data-segment-time="); at != std::string::npos;
       at = shown->body.find("data-segment-time=", at + 1)) {
    ++arcs;
  }
  EXPECT_EQ(std::to_string(arcs), inWeek);
  EXPECT_EQ(shown->body.find("wal-ring-arc--gap\" data-segment-time"), std::string::npos);
  EXPECT_NE(shown->body.find("<span class=\"pill pill-success\">keine</span>"), std::string::npos);
  EXPECT_NE(shown->body.find("class=\"wal-ring-bb\""), std::string::npos);
  EXPECT_NE(shown->body.find("id=\"pitr-last-drill\">nie<"), std::string::npos);
  EXPECT_NE(shown->body.find("id=\"pitr-window-earliest\""), std::string::npos);

  // Another switched segment moves the window's end to its archive time.
  const std::string statusPath = "/api/v1/databases/" + db + "/pitr/status";
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "INSERT INTO t SELECT generate_series(1, 1000)").ok());
  auto next = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name(pg_current_wal_lsn())");
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
  // The window ends at the last transaction the archive holds, whose time
  // the agent read from the segments it uploaded.
  ASSERT_TRUE(agent->wait_log("wal-archive: archived segment " + *next));
  const std::string archived = lastArchivedXact([&](const std::string& sql) { return value(sql, db); });
  ASSERT_FALSE(archived.empty());
  auto status = admin_->get(statusPath);
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_NE(status->body.find("\"latest\":\"" + archived + "\""), std::string::npos) << status->body;
  // Three batches with the target between the second and the third, on
  // whole seconds as the server takes it, each switched out.
  // The switch runs apart from the insert: in one query string both would
  // be one transaction, whose commit lands after the switch.
  auto batch = [&](int n) {
    EXPECT_TRUE(
        CustomerDatabases::postgres_exec("pitrroad", strf("INSERT INTO r SELECT %d FROM generate_series(1, 50)", n))
            .ok());
    // The insert position: the write position can stand at the segment's
    // end, which names the segment before the one that holds the commit.
    auto name = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    EXPECT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
    return name.ok() ? *name : "";
  };
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "CREATE TABLE r (batch int)").ok());
  batch(1);
  batch(2);
  const std::string target = pausedTarget();
  const std::string third = batch(3);
  ASSERT_TRUE(agent->wait_log("wal-archive: archived segment " + third));

  // Any form of the console carries the token the JSON route checks.
  auto page = admin_->get("/admin/databases/" + db + "/restore-to-db");
  ASSERT_TRUE(page.ok());
  ASSERT_FALSE(admin_->csrf().empty());
  const std::string job = requestPITRRestore(db, target, "pitrroad");
  ASSERT_FALSE(job.empty());
  const std::string jobSQL = "SELECT %s FROM pitr_jobs WHERE id = $1::uuid";
  EXPECT_EQ(wait_value(strf(jobSQL, "status"), job, "success"), "success")
      << value(strf(jobSQL, "coalesce(error_message, '')"), job);
  const std::string done = agent->wait_line({"pitr-restore: job " + job + " SUCCESS — restored PGDATA "});
  EXPECT_NE(done.find("target reached=true"), std::string::npos) << done;
  EXPECT_NE(done.find(", hasRows=true"), std::string::npos) << done;
  // Only the kept, stopped data directory stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(restoreBase)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"pellomar-pitr-restore-" + job});
  fs::remove_all(restoreBase);

  // Base-backup retention over the same archive. Two more base backups are
  // asked for on the page. With the database keeping one day, the oldest,
  // dated back three days, goes with its file; the second, two days back,
  // anchors the oldest moment still inside that day and stays, as does the
  // newest, which the WAL continues. Under legal hold nothing goes.
  {
    const std::string uploadedSQL =
        "SELECT count(*)::text FROM pitr_basebackups WHERE database_id = $1::uuid AND status = 'uploaded'";
    const std::string dbPage = "/admin/databases/" + db + "/pitr";
    for (int n = 2; n <= 3; ++n) {
      ASSERT_EQ(submit(dbPage, dbPage + "/rebasebackup", {}), dbPage + "?success=pitr_rebasebackup");
      ASSERT_EQ(wait_value(uploadedSQL, db, std::to_string(n)), std::to_string(n))
          << value(strf(latest, "status || ' ' || coalesce(error_message, '')"), db);
    }
    std::vector<std::string> kept;
    for (const char* pick : {"OFFSET 1 LIMIT 1", "OFFSET 2 LIMIT 1"}) {
      kept.push_back(value(std::string("SELECT id::text FROM pitr_basebackups WHERE database_id = $1::uuid AND "
                                       "status = 'uploaded' ORDER BY completed_at ") +
                               pick,
                           db));
    }
    ASSERT_EQ(value("SELECT id::text FROM pitr_basebackups WHERE database_id = $1::uuid ORDER BY completed_at "
                    "LIMIT 1",
                    db),
              id);
    for (const std::string& b : kept) ASSERT_TRUE(fs::exists(artifact(b))) << b;
    ASSERT_TRUE(fs::exists(artifact(id)));
    const auto cycles = [&] {
      const std::string log = inst_->console_log();
      size_t n = 0;
      for (size_t at = log.find("[retention-worker] cycle complete"); at != std::string::npos;
           at = log.find("[retention-worker] cycle complete", at + 1)) {
        ++n;
      }
      return n;
    };
    ASSERT_TRUE(
        inst_->db()
            .exec_params(ctx(), "UPDATE databases SET retention_days = 1, legal_hold = true WHERE id = $1::uuid", db)
            .ok());
    ASSERT_TRUE(inst_->db()
                    .exec_params(ctx(),
                                 "UPDATE pitr_basebackups SET completed_at = now() - CASE id WHEN $1::uuid THEN "
                                 "interval '3 days' ELSE interval '2 days' END WHERE id IN ($1::uuid, $2::uuid)",
                                 id, kept[0])
                    .ok());
    // Two whole cycles after the hold (the first may have begun before).
    const size_t before = cycles();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (cycles() < before + 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(cycles(), before + 2) << inst_->console_log();
    EXPECT_EQ(value(uploadedSQL, db), "3");
    EXPECT_TRUE(fs::exists(artifact(id)));
    ASSERT_TRUE(inst_->db().exec_params(ctx(), "UPDATE databases SET legal_hold = false WHERE id = $1::uuid", db).ok());
    EXPECT_EQ(wait_value("SELECT count(*)::text FROM pitr_basebackups WHERE id = $1::uuid", id, "0"), "0");
    EXPECT_FALSE(fs::exists(artifact(id)));
    EXPECT_EQ(value(uploadedSQL, db), "2");
    for (const std::string& b : kept) EXPECT_TRUE(fs::exists(artifact(b))) << b;
    EXPECT_EQ(value("SELECT count(*)::text FROM pitr_jobs WHERE id = $1::uuid AND basebackup_id IS NULL", job), "1")
        << "the finished restore no longer names the removed base backup";
  }

  consoleAwayWhileWALGrows(db);
  if (HasFatalFailure()) return;
  multipartBasebackup(*agent, db);
  if (HasFatalFailure()) return;
  restoreHeldAndCancelled(*agent, db, restoreBase);
  if (HasFatalFailure()) return;
  // Later base backups need not carry the random rows.
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "DROP TABLE big").ok());
  sigtermDuringBasebackup(agent, o, db);
  if (HasFatalFailure()) return;
  archiveSwitchedOff(*agent, db);
  if (HasFatalFailure()) return;

  auto exit = agent->terminate();
  ASSERT_TRUE(exit.ok()) << exit.error().message();
  EXPECT_NE(agent->log().find("replication slot \"" + slot_ + "\""), std::string::npos)
      << "the slot is dropped (or its drop attempted) at shutdown";
}

// Point-in-time recovery switched on through the console's token API for
// an agent that archives nothing of its own accord, then batches committed
// at known times of the server's clock: the window the console shows ends
// at the last commit the archive holds, although the segment holding it
// reached the console seconds later; a restore to a moment inside the
// window and one to its end each bring back exactly the batches committed
// up to their target; and a target after the end is refused, naming the
// window.
TEST_F(PITRArchiveRoad, ActivatedArchiveRestoresTheRowsOfEachTarget) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("pitrroad").ok());
  // No autovacuum on the table: its ANALYZE would commit after the batches.
  ASSERT_TRUE(
      CustomerDatabases::postgres_exec("pitrroad", "CREATE TABLE r (batch int) WITH (autovacuum_enabled = false)")
          .ok());
  std::string db, restoreBase;
  AgentOptions o;
  ASSERT_NO_FATAL_FAILURE(prepareAgent(db, o, restoreBase));
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "pitrroad";
  AgentProcess* agent = start(o);
  ASSERT_NE(agent, nullptr);

  const std::string activated = call(operatorToken("pitr"), "POST", "/api/v1/databases/" + db + "/pitr/activate", "");
  ASSERT_EQ(activated.substr(0, 4), "202 ") << activated;
  const auto answer = nlohmann::json::parse(activated.substr(4), nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("basebackup_job_id")) << activated;
  const std::string basebackup = answer["basebackup_job_id"].get<std::string>();
  ASSERT_TRUE(agent->wait_log("wal-archive: started (slot=" + slot_));
  ASSERT_EQ(settledBasebackup(basebackup), "uploaded")
      << value("SELECT coalesce(error_message, '') FROM pitr_basebackups WHERE id = $1::uuid", basebackup);

  // Each batch's commit lies between the two readings of the server's
  // clock around it.
  struct batch {
    int n;
    int64_t before, after;
  };
  std::vector<batch> batches;
  auto commit = [&](int n) {
    batch b{n, serverMicros(), 0};
    EXPECT_TRUE(
        CustomerDatabases::postgres_exec("pitrroad", strf("INSERT INTO r SELECT %d FROM generate_series(1, 50)", n))
            .ok());
    b.after = serverMicros();
    batches.push_back(b);
  };
  constexpr int64_t kSecond = 1000000;
  commit(1);
  commit(2);
  // The target inside the window: the first whole second after the second
  // batch, before the third.
  const int64_t inside = batches.back().after / kSecond + 1;
  ASSERT_TRUE(serverClockPast(inside * kSecond));
  commit(3);
  ASSERT_TRUE(serverClockPast((batches.back().after / kSecond + 1) * kSecond));
  commit(4);
  // The segment is closed, and so reaches the console, seconds after the
  // last commit.
  ASSERT_TRUE(serverClockPast(batches.back().after + 3 * kSecond));
  auto last = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
  ASSERT_TRUE(agent->wait_log("wal-archive: archived segment " + *last));

  // The window's end: the newest transaction end the archive holds, to the
  // microsecond, which is the last batch's unless the server committed
  // anything after it; the segment arrived later.
  auto status = admin_->get("/api/v1/databases/" + db + "/pitr/status");
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(status->status, 200) << status->body;
  const auto shown = nlohmann::json::parse(status->body, nullptr, false);
  ASSERT_TRUE(shown.is_object() && shown["restore_window"].is_object()) << status->body;
  const std::string earliest = shown["restore_window"].value("earliest", "");
  const std::string latest = shown["restore_window"].value("latest", "");
  auto latestAt = platform::text::parse_rfc3339(latest);
  ASSERT_TRUE(latestAt.ok()) << status->body;
  const int64_t end = std::chrono::duration_cast<std::chrono::seconds>(latestAt->time_since_epoch()).count();
  const int64_t endMicros = std::chrono::duration_cast<std::chrono::microseconds>(latestAt->time_since_epoch()).count();
  EXPECT_EQ(latest, lastArchivedXact([&](const std::string& sql) { return value(sql, db); }));
  EXPECT_GE(end, (batches.back().before - 1) / kSecond) << latest;
  // The segment arrived three seconds after the last batch at least; only
  // something the server committed in between could bring the window's
  // end nearer to that.
  const bool lastIsTheBatch = end < (batches.back().after + kSecond - 1) / kSecond;
  EXPECT_EQ(value(strf("SELECT (max(last_xact_at) + interval '%d seconds' <= max(archived_at))::text FROM "
                       "wal_segments WHERE database_id = $1::uuid",
                       lastIsTheBatch ? 2 : 0),
                  db),
            "true")
      << "the archive time is not the window's end";
  auto page = admin_->get("/admin/databases/" + db + "/pitr?lang=de");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->body.find("id=\"pitr-window-latest\">" + latest + "<"), std::string::npos);

  // The batches a replay to `target` (microseconds) keeps: those committed
  // at or before it. A batch whose commit may lie on either side may be
  // there or not.
  auto restoredAs = [&](int64_t target, const std::string& at) {
    const std::string job = requestPITRRestore(db, at, "pitrroad");
    if (job.empty()) return;
    const std::string jobSQL = "SELECT %s FROM pitr_jobs WHERE id = $1::uuid";
    ASSERT_EQ(wait_past(strf(jobSQL, "status"), job, {"pending", "claimed", "running"}, 3 * kGenerousWait), "success")
        << at << ": " << value(strf(jobSQL, "coalesce(error_message, '')"), job);
    const std::string done = agent->wait_line({"pitr-restore: job " + job + " SUCCESS — restored PGDATA "});
    EXPECT_NE(done.find("target reached=true"), std::string::npos) << done;
    const std::string kept = restoreBase + "/pellomar-pitr-restore-" + job;
    auto rows = keptPostgres(kept, "pitrroad", "SELECT batch, count(*) FROM r GROUP BY batch ORDER BY batch");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::string sure, maybe;
    for (const batch& b : batches) {
      const std::string line = strf("%d\t50\n", b.n);
      // The window's end is the newest commit the archive holds, so every
      // batch committed before the segment switch is at or before it.
      if (b.after <= target || target == endMicros) {
        sure += line;
      } else if (b.before <= target) {
        maybe = line;
      }
    }
    if (maybe.empty() || *rows != sure + maybe) {
      EXPECT_EQ(*rows, sure) << "restored to " << at;
    }
    std::error_code ec;
    fs::remove_all(kept, ec);
  };
  restoredAs(inside * kSecond, platform::text::format_rfc3339(TimePoint(std::chrono::seconds(inside))));
  if (HasFatalFailure()) return;
  // The window's end as shown: the newest archived transaction, batch 4,
  // is restored with the others. Nothing follows it to stop before, so the
  // agent replays to the end of the archive.
  restoredAs(endMicros, latest);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(agent->wait_log("replays every archived segment up to")) << "the end is replayed without a time";

  // A moment after the window's end is refused with the window it missed.
  const std::string after = platform::text::format_rfc3339_nano(TimePoint(std::chrono::microseconds(endMicros + 1)));
  auto refused = admin_->post_body(
      "/admin/databases/" + db + "/pitr/restore",
      R"({"target_time":")" + after + R"(","confirm_database_name":"pitrroad","csrf":")" + admin_->csrf() + R"("})",
      "application/json");
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 422) << refused->body;
  const auto why = nlohmann::json::parse(refused->body, nullptr, false);
  ASSERT_TRUE(why.is_object()) << refused->body;
  EXPECT_EQ(why.value("error", ""),
            "Zielzeit liegt außerhalb des Wiederherstellungsfensters (" + earliest + " bis " + latest + ").");
  EXPECT_EQ(value("SELECT count(*)::text FROM pitr_jobs WHERE database_id = $1::uuid", db), "2");

  // A segment gone from the middle of the archive. The chain from the base
  // backup ends before it, so the window does too: a target behind the gap
  // is refused, and the window's new end is still accepted.
  auto windowLatest = [&]() -> std::string {
    auto st = admin_->get("/api/v1/databases/" + db + "/pitr/status");
    if (!st.ok() || st->status != 200) return "";
    const auto j = nlohmann::json::parse(st->body, nullptr, false);
    if (!j.is_object() || !j["restore_window"].is_object()) return "";
    return j["restore_window"].value("latest", "");
  };
  std::string gone, behind;
  for (int n : {5, 6}) {
    commit(n);
    auto seg = CustomerDatabases::postgres_value("pitrroad", "SELECT pg_walfile_name(pg_current_wal_insert_lsn())");
    ASSERT_TRUE(seg.ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec("pitrroad", "SELECT pg_switch_wal()").ok());
    ASSERT_TRUE(agent->wait_log("wal-archive: archived segment " + *seg));
    (n == 5 ? gone : behind) = *seg;
  }
  const std::string whole = windowLatest();
  auto wholeAt = platform::text::parse_rfc3339(whole);
  ASSERT_TRUE(wholeAt.ok()) << whole;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(wholeAt->time_since_epoch()).count(),
            batches.back().before)
      << "the window reaches batch 6 while the archive is whole";
  ASSERT_TRUE(
      inst_->db()
          .exec_params(ctx(), "DELETE FROM wal_segments WHERE database_id = $1::uuid AND segment_name = $2", db, gone)
          .ok());
  const std::string shortened = windowLatest();
  auto shortenedAt = platform::text::parse_rfc3339(shortened);
  ASSERT_TRUE(shortenedAt.ok()) << shortened;
  const int64_t shortenedMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(shortenedAt->time_since_epoch()).count();
  EXPECT_GE(shortenedMicros, endMicros) << shortened;
  EXPECT_LT(shortenedMicros, batches[4].before) << "the window ends before the removed segment " << gone;
  auto dryRun = [&](const std::string& at) {
    return admin_->post_body("/admin/databases/" + db + "/pitr/restore",
                             R"({"target_time":")" + at +
                                 R"(","confirm_database_name":"pitrroad","dry_run":true,"csrf":")" + admin_->csrf() +
                                 R"("})",
                             "application/json");
  };
  auto behindGap = dryRun(whole);
  ASSERT_TRUE(behindGap.ok()) << behindGap.error().message();
  EXPECT_EQ(behindGap->status, 422) << "a target in " << behind << " behind the gap: " << behindGap->body;
  auto beforeGap = dryRun(shortened);
  ASSERT_TRUE(beforeGap.ok()) << beforeGap.error().message();
  EXPECT_EQ(beforeGap->status, 200) << beforeGap->body;
}

}  // namespace
}  // namespace pellomar::e2e
