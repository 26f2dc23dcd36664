// Long and interrupted jobs from end to end. A backup that runs longer than
// the console assumes for agents that report no limit stays running as long
// as its agent's own backup timeout allows, and one the watchdog gave up on
// is recorded as the success its agent reports; a backup whose agent went
// silent still ends failed. A daemon killed inside an on-demand backup, a
// drill and a restore into a new database closes each of those jobs when it
// starts again, leaves no half-restored database behind, and the next job
// of the database runs.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/pg/conn.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class LongJobsRoad : public AgentFixture {
 protected:
  void TearDown() override {
    (void)CustomerDatabases::hold_restores(kHoldRole, false);
    AgentFixture::TearDown();
  }

  static constexpr const char* kHoldRole = "pellomar_e2e_long_jobs_hold";
  static Status holdRestores(bool on) { return CustomerDatabases::hold_restores(kHoldRole, on); }
  // Fifty rows in items, and the gate that holds a restore while kHoldRole exists.
  static Status seedHeld(const std::string& db) {
    return CustomerDatabases::postgres_exec(
        db, "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 50); " +
                CustomerDatabases::held_restore_gate_sql(kHoldRole));
  }
  // A session of the customer server that holds table `table` of `db`
  // locked, so that a dump of `db` waits for it, until release().
  class TableLock {
   public:
    TableLock(const std::string& db, const std::string& table) {
      auto c = platform::pg::Conn::connect(Context::background(), CustomerDatabases::postgres_url(db));
      if (!c.ok()) {
        ADD_FAILURE() << c.error().message();
        return;
      }
      conn_ = std::make_unique<platform::pg::Conn>(std::move(*c));
      auto st = conn_->exec(Context::background(), "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    void release() {
      if (conn_) (void)conn_->exec(Context::background(), "COMMIT");
      conn_.reset();
    }

   private:
    std::unique_ptr<platform::pg::Conn> conn_;
  };

  // A daemon that backs `include` up at once and then hourly, and polls
  // for drills and restores every second; its state below `dir`.
  AgentOptions daemonFor(const std::string& machine, const std::string& include, const std::string& dir) {
    AgentOptions o = options(machine);
    o.state_dir = inst_->dir() + "/" + dir;
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = include;
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.env["PELLOMAR_BACKUP_INTERVAL"] = "1h";
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
    return o;
  }
  // SIGKILL to the agent alone, as the kernel's OOM killer ends it: its
  // children are left running.
  static void killAgent(AgentProcess* a) {
    ASSERT_EQ(::kill(a->process().pid(), SIGKILL), 0);
    auto exit = a->wait_exit();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
  }
  // The newest backup of database `db`, "" before there is one.
  std::string newestBackup(const std::string& db) {
    return value("SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.tenant_id = '" +
                     tenant_ + "'::uuid AND d.name = $1 ORDER BY b.created_at DESC LIMIT 1",
                 db);
  }
  // Polls until `sql` (with $1) yields a row; its value, "" when none came.
  std::string wait_row(const std::string& sql, const std::string& id, Duration deadline = kGenerousWait) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while ((seen = value(sql, id)).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
  }
  // Polls the customer server until `sql` yields `want`; the last value.
  static std::string wait_customer(const std::string& sql, const std::string& want, Duration deadline = kGenerousWait) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      auto v = CustomerDatabases::postgres_value("postgres", sql);
      seen = v.ok() ? *v : v.error().message();
      if (seen == want || std::chrono::steady_clock::now() >= until) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // "1" once a session of a database whose name is LIKE `pattern` builds
  // an index: a restore held at the gate.
  static std::string wait_held_restore(const std::string& pattern) {
    return wait_customer("SELECT (count(*) > 0)::int::text FROM pg_stat_activity WHERE datname LIKE '" + pattern +
                             "' AND query ILIKE 'CREATE INDEX gate_hold%'",
                         "1", base::seconds(180));
  }
};

TEST_F(LongJobsRoad, ABackupOutlastsTheOldLimitWhileItsAgentAllowsIt) {
  CustomerDatabases dbs;
  for (const char* db : {"lj_long", "lj_late", "lj_silent"}) {
    ASSERT_TRUE(dbs.postgres(db).ok());
    ASSERT_TRUE(CustomerDatabases::postgres_exec(db, "CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2)").ok());
  }
  // Each dump waits for its lock, so the backups stay under way while the
  // console's clock is moved past them.
  TableLock longLock("lj_long", "t"), lateLock("lj_late", "t"), silentLock("lj_silent", "t");
  // Ten hours: above the four and a half the console assumes for an agent
  // that reports no limit. Each agent has a host of its own.
  const auto tenHours = [&](const std::string& machine, const std::string& db) {
    AgentOptions o = daemonFor(machine, db, machine);
    o.env["PELLOMAR_BACKUP_TIMEOUT"] = "10h";
    return o;
  };
  AgentProcess* longAgent = start(tenHours("e2e-long-1", "lj_long"));
  AgentProcess* lateAgent = start(tenHours("e2e-long-2", "lj_late"));
  AgentProcess* silentAgent = start(tenHours("e2e-long-3", "lj_silent"));
  ASSERT_TRUE(longAgent != nullptr && lateAgent != nullptr && silentAgent != nullptr);
  std::map<std::string, std::string> backup;
  for (const auto& [machine, db] : std::vector<std::pair<std::string, std::string>>{
           {"e2e-long-1", "lj_long"}, {"e2e-long-2", "lj_late"}, {"e2e-long-3", "lj_silent"}}) {
    EXPECT_EQ(wait_value("SELECT backup_timeout_seconds::text FROM agents WHERE id = $1", agent_id(machine), "36000"),
              "36000")
        << machine;
    backup[db] = wait_row(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = $1 "
        "AND b.status::text IN ('pending', 'running')",
        db);
    ASSERT_FALSE(backup[db].empty()) << db;
  }
  // The silent agent dies in its dump and never comes back.
  killAgent(silentAgent);
  silentLock.release();

  // Five hours under way: past the old limit, inside the agent's. Eleven:
  // past the agent's limit and the grace.
  const auto age = [&](const std::string& db, const std::string& interval) {
    return inst_->db().exec_params(ctx(),
                                   "UPDATE backups SET started_at = now() - $2::interval, "
                                   "created_at = now() - $2::interval WHERE id = $1::uuid",
                                   backup[db], interval);
  };
  ASSERT_TRUE(age("lj_long", "5 hours").ok());
  ASSERT_TRUE(age("lj_late", "11 hours").ok());
  ASSERT_TRUE(age("lj_silent", "11 hours").ok());
  // The watchdog's first pass runs soon after the console starts: one
  // statement sweeps every backup, so once the silent one failed, the pass
  // has judged the other two as well.
  const std::string url = inst_->console().base_url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  inst_->kill_console();
  ASSERT_TRUE(inst_->start_console(port).ok());
  const std::string state =
      "SELECT concat_ws('|', status, error_message, timed_out_at IS NOT NULL) FROM backups "
      "WHERE id = $1::uuid";
  const std::string timedOut = "failed|timed out: no completion from the agent|t";
  ASSERT_EQ(wait_value(state, backup["lj_silent"], timedOut, base::seconds(180)), timedOut) << inst_->console_log();
  EXPECT_EQ(value(state, backup["lj_late"]), timedOut);
  const std::string longState = value("SELECT status FROM backups WHERE id = $1::uuid", backup["lj_long"]);
  EXPECT_TRUE(longState == "pending" || longState == "running") << longState;

  // The dumps go on and their agents report them.
  longLock.release();
  lateLock.release();
  const std::string done =
      "SELECT concat_ws('|', status, timed_out_at IS NULL, size_bytes > 0) FROM backups WHERE id = $1::uuid "
      "AND status::text NOT IN ('pending', 'running')";
  EXPECT_EQ(wait_value(done, backup["lj_long"], "success|t|t"), "success|t|t") << longAgent->log();
  EXPECT_EQ(wait_value(done, backup["lj_late"], "success|t|t"), "success|t|t") << lateAgent->log();
  // The watchdog's verdict on the late one is corrected in the audit trail
  // (written right after the backup's record, so it may come a moment
  // later), and the silent one stays failed.
  const std::string corrected =
      "SELECT count(*)::text FROM audit_log WHERE action = 'jobs.watchdog.corrected' AND details->>'job_id' = $1";
  EXPECT_EQ(wait_value(corrected, backup["lj_late"], "1"), "1");
  EXPECT_EQ(value(corrected, backup["lj_long"]), "0");
  EXPECT_EQ(value(state, backup["lj_silent"]), timedOut);
}

TEST_F(LongJobsRoad, JobsOfAKilledDaemonEndAndTheNextOnesRun) {
  CustomerDatabases dbs;
  ASSERT_TRUE(holdRestores(false).ok());
  ASSERT_TRUE(dbs.postgres("lj_app").ok());
  ASSERT_TRUE(seedHeld("lj_app").ok());
  // Registered for the clean-up; the agent creates it.
  ASSERT_TRUE(dbs.postgres("lj_app_copy").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "DROP DATABASE lj_app_copy").ok());

  AgentOptions o = daemonFor("e2e-long-kill", "lj_app", "host");
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  // Started again, the daemon keeps its backup key, as a host's service
  // does: drills decrypt what an earlier run encrypted.
  o.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = a->encryption_key_file();
  const std::string agent = agent_id("e2e-long-kill");
  const std::string successes =
      "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
      "AND b.status::text = 'success'";
  ASSERT_EQ(wait_value(successes, agent, "1"), "1") << a->log();
  const std::string appID = value("SELECT id::text FROM databases WHERE name = $1", "lj_app");
  const std::string tok = operatorToken("long-jobs");
  const auto jobOf = [](const std::string& answer) {
    const std::string at = "\"job_id\":\"";
    const size_t from = answer.find(at);
    return from == std::string::npos ? std::string() : answer.substr(from + at.size(), 36);
  };
  const auto restarted = [&] {
    AgentProcess* next = start(o);
    EXPECT_NE(next, nullptr);
    return next;
  };

  // An on-demand backup, killed in its dump.
  std::string request, requestBackup;
  {
    TableLock lock("lj_app", "items");
    const std::string asked = call(tok, "POST", "/api/v1/databases/" + appID + "/backup-now", "");
    ASSERT_EQ(asked.substr(0, 4), "200 ") << asked;
    request = jobOf(asked);
    ASSERT_FALSE(request.empty()) << asked;
    requestBackup = wait_row(
        "SELECT backup_id::text FROM backup_requests WHERE request_id = $1::uuid "
        "AND status = 'claimed'",
        request);
    ASSERT_FALSE(requestBackup.empty()) << a->log();
    killAgent(a);
    lock.release();
  }
  a = restarted();
  ASSERT_NE(a, nullptr);
  const std::string requestState =
      "SELECT concat_ws('|', status, success, COALESCE(error, '')) FROM backup_requests WHERE request_id = $1::uuid";
  const std::string requestFailed = "failed|f|agent restarted during the job";
  EXPECT_EQ(wait_value(requestState + " AND status <> 'claimed'", request, requestFailed), requestFailed) << a->log();
  const std::string backupState =
      "SELECT concat_ws('|', status, error_message) FROM backups WHERE id = $1::uuid AND status::text NOT IN "
      "('pending', 'running')";
  EXPECT_EQ(wait_value(backupState, requestBackup, "failed|agent restarted during the job"),
            "failed|agent restarted during the job")
      << a->log();
  // The next request of the database runs, and is settled by its own
  // backup alone. (The daemon backs the database up at its start; a
  // request asked for before that backup ended would be superseded by it.)
  EXPECT_EQ(wait_value(successes, agent, "2"), "2") << a->log();
  const std::string again = call(tok, "POST", "/api/v1/databases/" + appID + "/backup-now", "");
  ASSERT_EQ(again.substr(0, 4), "200 ") << again;
  const std::string next = jobOf(again);
  EXPECT_EQ(wait_value(requestState, next, "completed|t|"), "completed|t|") << a->log();
  const std::string nextBackup = value("SELECT backup_id::text FROM backup_requests WHERE request_id = $1::uuid", next);
  EXPECT_NE(nextBackup, requestBackup);
  EXPECT_EQ(value("SELECT status FROM backups WHERE id = $1::uuid", nextBackup), "success");
  EXPECT_EQ(value(requestState, request), requestFailed) << "settled by another backup";
  EXPECT_EQ(value("SELECT backup_id::text FROM backup_requests WHERE request_id = $1::uuid", request), requestBackup);

  // A drill, killed while its restore builds the gate's index.
  const std::string drillState =
      "SELECT concat_ws('|', status, success, COALESCE(error, '')) FROM drill_runs WHERE drill_id::text = $1 "
      "AND status NOT IN ('queued', 'running')";
  const std::string drillFailed = "failed|f|agent restarted during the job";
  {
    ASSERT_TRUE(holdRestores(true).ok());
    const std::string asked = call(tok, "POST", "/api/v1/databases/" + appID + "/drill", "");
    ASSERT_EQ(asked.substr(0, 4), "200 ") << asked;
    const std::string drill = jobOf(asked);
    ASSERT_FALSE(drill.empty()) << asked;
    ASSERT_EQ(wait_held_restore("verify\\_%"), "1") << a->log();
    killAgent(a);
    a = restarted();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(wait_value(drillState, drill, drillFailed), drillFailed) << a->log();
    ASSERT_TRUE(holdRestores(false).ok());
    // The throwaway database goes with it.
    EXPECT_EQ(wait_customer("SELECT count(*)::text FROM pg_database WHERE datname LIKE 'verify\\_%'", "0"), "0")
        << a->log();
  }
  {
    const std::string asked = call(tok, "POST", "/api/v1/databases/" + appID + "/drill", "");
    ASSERT_EQ(asked.substr(0, 4), "200 ") << asked;
    EXPECT_EQ(wait_value(drillState, jobOf(asked), "success|t|"), "success|t|") << a->log();
  }

  // A restore into a new database, killed while it builds the gate's index.
  const std::string restoreState =
      "SELECT concat_ws('|', status, COALESCE(error_message, '')) FROM restore_to_db_jobs WHERE id::text = $1 "
      "AND status NOT IN ('pending', 'running')";
  const std::string copyBody = R"({"target_name":"lj_app_copy"})";
  const std::string copies = "SELECT count(*)::text FROM pg_database WHERE datname = 'lj_app_copy'";
  {
    ASSERT_TRUE(holdRestores(true).ok());
    const std::string asked = call(tok, "POST", "/api/v1/databases/" + appID + "/restore-to-db", copyBody);
    ASSERT_EQ(asked.substr(0, 4), "202 ") << asked;
    const std::string job = jobOf(asked);
    ASSERT_FALSE(job.empty()) << asked;
    ASSERT_EQ(wait_held_restore("lj_app_copy"), "1") << a->log();
    killAgent(a);
    a = restarted();
    ASSERT_NE(a, nullptr);
    const std::string ended = wait_row(restoreState, job);
    EXPECT_EQ(ended.rfind("failed|agent restarted during the job", 0), 0u) << ended << "\n" << a->log();
    // Let go only now: a restore the dead agent left running would finish
    // the target here.
    ASSERT_TRUE(holdRestores(false).ok());
    EXPECT_EQ(wait_customer(copies, "0"), "0") << "a half-restored target was left\n" << a->log();
  }
  {
    const std::string asked = call(tok, "POST", "/api/v1/databases/" + appID + "/restore-to-db", copyBody);
    ASSERT_EQ(asked.substr(0, 4), "202 ") << asked;
    EXPECT_EQ(wait_value(restoreState, jobOf(asked), "success|"), "success|") << a->log();
    EXPECT_EQ(CustomerDatabases::postgres_value("lj_app_copy", "SELECT count(*)::text FROM items").value_or("?"), "50");
  }
  EXPECT_TRUE(a->running());
}

}  // namespace
}  // namespace pellomar::e2e
