// The job watchdog over a migrated database: each sweep's cutoff on an
// injected clock, the cancel controls of claimed jobs, the audit entries
// and rule lookups of one pass, a standby node, and the clean-up of stale
// job controls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/jobs/jobs_testing.hpp"
#include "internal/authifadapter/job_control_store.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
namespace ad = authifadapter;

// Fixture for the sweep tests. The alerting hooks are replaced by recorders, so a test can see
// which tenants had their rules looked up and evaluated, and the clock stands still at the
// database's own time, so that a row can be placed exactly on a limit.
class Watchdog : public testing::JobsForms {
 protected:
  void SetUp() override {
    JobsForms::SetUp();
    // A fatal assertion in the base SetUp ends just that function. Without this check the lines
    // below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // The console's clock agrees with the database's, as in production: the
    // sweeps date their changes by the database, the clean-up by the clock.
    now_ = value<TimePoint>("SELECT now()");
    clock_ = std::make_unique<FakeClock>(now_);
    core_->setClock(*clock_);
    // The first hook hands back three rules, of which one is both of type job_timed_out and
    // enabled. A pass that also evaluated the disabled rule or the backup_failed one would leave
    // the tenant in evaluated_ more than once.
    jobs_->setTimeoutAlerting(
        {[this](const Context&, const UUID& tenant) {
           lookups_.push_back(tenant);
           ad::alertRule on, off, other;
           on.RuleType = off.RuleType = "job_timed_out";
           off.Enabled = false;
           other.RuleType = "backup_failed";
           return Result<std::vector<ad::alertRule>>(std::vector<ad::alertRule>{on, off, other});
         },
         [this](const Context&, const UUID& tenant, const ad::alertRule&) { evaluated_.push_back(tenant); }});
  }
  void TearDown() override {
    // jobs_ holds the hooks that capture this fixture, so it goes first, before the clock is
    // exchanged and the base class takes down the rest.
    jobs_.reset();
    core_->setClock(real_clock());
    JobsForms::TearDown();
  }
  // Gives the parsed details of the tenant's entries for one action, oldest first by id. It
  // selects entries with neither actor nor address, so a watchdog entry that named either would be
  // missing here and the counts in the tests would fail.
  std::vector<nlohmann::json> audits(const std::string& action) {
    std::vector<nlohmann::json> out;
    auto rows = pool().query(ctx(),
                             "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = $2 "
                             "AND actor IS NULL AND ip_address IS NULL ORDER BY id",
                             a_.tenant, action);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The early return then stands in for it.
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    for (const auto r : *rows) {
      std::string d;
      EXPECT_TRUE(r.scan(d).ok());
      out.push_back(nlohmann::json::parse(d));
    }
    return out;
  }
  // Inserts a drill by its ages relative to now_. Without claimedAgo the claim time stays NULL,
  // while claimed_by is filled in either way, so a queued drill made here differs from a claimed
  // one by its status and claimed_at.
  UUID drill(const std::string& name, const std::string& status, Duration queuedAgo,
             std::optional<Duration> claimedAgo = std::nullopt) {
    return value<UUID>(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, claimed_at, claimed_by) "
        "VALUES (gen_random_uuid(), $1, $2, $3, $4, $5, 'agent-1') RETURNING drill_id",
        a_.tenant, name, status, now_ - queuedAgo,
        claimedAgo ? std::optional<TimePoint>(now_ - *claimedAgo) : std::nullopt);
  }

  std::unique_ptr<FakeClock> clock_;
  // Read once from the database. The tests subtract their ages from it and the fake clock stands
  // at it, so the time the inserts take does not shift a row over its limit.
  TimePoint now_;
  // One element per hook call, duplicates kept, so comparing with a one-element vector also proves
  // that there was no second call.
  std::vector<UUID> lookups_, evaluated_;
};

constexpr Duration kSec = base::kSecond;
constexpr Duration kMin = base::kMinute;
constexpr Duration kHr = base::kHour;

// One row per case goes in, a single pass judges them together, and the loop compares by the index
// that ids shares with cases. Rows exactly on a limit, such as the request of 15 minutes, must
// survive, so a limit has to be exceeded and not just reached.
TEST_F(Watchdog, EachSweepEndsWhatIsOlderThanItsLimitAndCancelsClaimedJobs) {
  // $1 the tenant, $2 the database, $3 the instant the job's age counts from.
  struct Case {
    const char* name;
    // Every statement is given the same three arguments, and PostgreSQL cannot determine the type
    // of a parameter that the text never mentions. Statements with no use for the database
    // therefore carry the condition on $2::uuid, which is true for each case.
    const char* insert;  // returns the job id
    const char* table;
    const char* idColumn;
    // Gives $3 as now_ - age. Some claimed rows are created earlier still: the drill claimed 6 h
    // 29 min ago started 9 h 29 min ago and must keep running, which shows that a claimed drill is
    // judged by claimed_at and not by started_at.
    Duration age;
    const char* want;        // the status after the pass
    const char* cancelType;  // the cancel control written, or ""
    const char* audit;       // the audit action, or ""
  } cases[] = {
      {"request pending 16 min",
       "INSERT INTO backup_requests (tenant_id, database_name, requested_at) "
       "SELECT $1, 'app', $3 WHERE $2::uuid IS NOT NULL RETURNING request_id",
       "backup_requests", "request_id", 16 * kMin, "expired", "", "jobs.watchdog.expired"},
      {"request pending 15 min exactly",
       "INSERT INTO backup_requests (tenant_id, database_name, requested_at) "
       "SELECT $1, 'app2', $3 WHERE $2::uuid IS NOT NULL RETURNING request_id",
       "backup_requests", "request_id", 15 * kMin, "pending", "", ""},
      {"request claimed 6 h 1 s ago",
       "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at, "
       "claimed_at, claimed_by) SELECT $1, 'app', 'claimed', $3::timestamptz - interval '1 hour', $3, 'agent-1' "
       "WHERE $2::uuid IS NOT NULL RETURNING request_id",
       "backup_requests", "request_id", 6 * kHr + kSec, "timed_out", "Backup-Now", "jobs.watchdog.timeout"},
      {"drill queued 2 h 1 s ago",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, started_at) "
       "SELECT gen_random_uuid(), $1, 'q1', $3 WHERE $2::uuid IS NOT NULL RETURNING drill_id",
       "drill_runs", "drill_id", 2 * kHr + kSec, "timed_out", "", "jobs.watchdog.timeout"},
      {"drill queued 2 h exactly",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, started_at) "
       "SELECT gen_random_uuid(), $1, 'q2', $3 WHERE $2::uuid IS NOT NULL RETURNING drill_id",
       "drill_runs", "drill_id", 2 * kHr, "queued", "", ""},
      {"drill claimed 6 h 29 min ago",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, "
       "claimed_at, claimed_by) SELECT gen_random_uuid(), $1, 'r1', 'running', $3::timestamptz - interval '3 hours', "
       "$3, "
       "'agent-1' WHERE $2::uuid IS NOT NULL RETURNING drill_id",
       "drill_runs", "drill_id", 6 * kHr + 29 * kMin, "running", "", ""},
      {"drill claimed 6 h 31 min ago",
       "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, started_at, "
       "claimed_at, claimed_by) SELECT gen_random_uuid(), $1, 'r2', 'running', $3, $3, 'agent-1' "
       "WHERE $2::uuid IS NOT NULL RETURNING drill_id",
       "drill_runs", "drill_id", 6 * kHr + 31 * kMin, "timed_out", "Drill", "jobs.watchdog.timeout"},
      {"pitr pending 4 h 1 s",
       "INSERT INTO pitr_jobs (tenant_id, database_id, database_name, target_time, created_at) "
       "VALUES ($1, $2, 'app', now(), $3) RETURNING id",
       "pitr_jobs", "id", 4 * kHr + kSec, "timed_out", "", "jobs.watchdog.timeout"},
      // A database has one active restore at most: this one is of a
      // second database.
      {"pitr claimed 6 h 31 min",
       "WITH d AS (INSERT INTO databases (tenant_id, name, engine) SELECT $1, 'pitr2', 'postgresql' "
       "WHERE $2::uuid IS NOT NULL RETURNING id) INSERT INTO pitr_jobs (tenant_id, database_id, database_name, "
       "target_time, status, created_at, claimed_at) SELECT $1, d.id, 'pitr2', now(), 'running', $3, $3 FROM d "
       "RETURNING id",
       "pitr_jobs", "id", 6 * kHr + 31 * kMin, "timed_out", "PITR-Restore", "jobs.watchdog.timeout"},
      {"mysql pitr claimed 6 h 29 min",
       "INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_id, database_name, "
       "target_time, status, created_at, claimed_at) VALUES ($1, $2, 'app', now(), 'running', $3::timestamptz - "
       "interval '1 hour', "
       "$3) RETURNING id",
       "mysql_pitr_restore_jobs", "id", 6 * kHr + 29 * kMin, "running", "", ""},
      {"base backup 8 h 1 s",
       "INSERT INTO pitr_basebackups (tenant_id, database_id, created_at) "
       "VALUES ($1, $2, $3) RETURNING id",
       "pitr_basebackups", "id", 8 * kHr + kSec, "timed_out", "", "jobs.watchdog.timeout"},
      // A database has one active base-backup job at most: this one is of
      // a second database.
      {"base backup uploading, claimed 6 h 31 min",
       "WITH d AS (INSERT INTO databases (tenant_id, name, engine) SELECT $1, 'bb2', 'postgresql' "
       "WHERE $2::uuid IS NOT NULL RETURNING id) INSERT INTO pitr_basebackups (tenant_id, database_id, status, "
       "created_at, claimed_at) SELECT $1, d.id, 'uploading', $3, $3 FROM d RETURNING id",
       "pitr_basebackups", "id", 6 * kHr + 31 * kMin, "timed_out", "Basebackup", "jobs.watchdog.timeout"},
      {"restore pending 2 h 1 s",
       "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, created_at) "
       "SELECT $1, 'app', 'app_copy', $3 WHERE $2::uuid IS NOT NULL RETURNING id",
       "restore_to_db_jobs", "id", 2 * kHr + kSec, "timed_out", "", "jobs.watchdog.timeout"},
      {"restore running without a claim",
       "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, "
       "status, created_at) SELECT $1, 'app', 'app_copy2', 'running', $3 WHERE $2::uuid IS NOT NULL RETURNING id",
       "restore_to_db_jobs", "id", 30 * 24 * kHr, "running", "", ""},
      {"backup running 4 h 31 min",
       "INSERT INTO backups (database_id, tenant_id, status, started_at) "
       "VALUES ($2, $1, 'running', $3) RETURNING id",
       "backups", "id", 4 * kHr + 31 * kMin, "failed", "", "jobs.watchdog.timeout"},
  };
  std::vector<UUID> ids;
  // The order matters, since later checks find a job by its position in the table.
  for (const Case& c : cases) ids.push_back(value<UUID>(c.insert, a_.tenant, app_, now_ - c.age));
  jobs_->runWatchdogCheck(ctx());

  // Counted from the table, so a new case needs no change in the totals. The present cases give 1
  // expired and 9 timed out.
  size_t expired = 0, timedOut = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Table and column names cannot be bound as parameters, so they are spliced into the text from
    // the literals above, and just the id is bound.
    EXPECT_EQ(
        value<std::string>(std::string("SELECT status FROM ") + c.table + " WHERE " + c.idColumn + " = $1", ids[i]),
        c.want);
    auto control = core_->svc().jobControls().GetJobControl(ctx(), a_.tenant, c.cancelType, ids[i]);
    // Fatal, because the lines below look into the result, which holds nothing to look at after a
    // failed read.
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(control->has_value(), *c.cancelType != '\0');
    // A control that is missing where one is due has been recorded by the check above. This guard
    // keeps the test from reading through an empty optional and lets the remaining cases run.
    if (*control) {
      EXPECT_TRUE((*control)->Cancel);
    }
    // The row says why it ended: nobody took it, or who took it went silent.
    if (std::string(c.want) == "timed_out") {
      // The reason is kept in the column error for requests and drills and in error_message for
      // the other job tables, so a case of a new table has to fit one of the two.
      const std::string table = c.table;
      const std::string column =
          table == "backup_requests" || table == "drill_runs" ? std::string("error") : std::string("error_message");
      // Among the timed-out cases, those with a cancel control are the ones that had been claimed,
      // so cancelType also decides the expected text. COALESCE turns a missing reason into plain
      // text, which then shows up as a mismatch.
      EXPECT_EQ(
          value<std::string>("SELECT COALESCE(" + column + ", '') FROM " + table + " WHERE " + c.idColumn + " = $1",
                             ids[i]),
          *c.cancelType != '\0' ? "timed out: no completion from the agent" : "timed out: no agent claimed the job");
    }
    // Counted by the audit action and not by the status, because the running backup ends as failed
    // and still has a jobs.watchdog.timeout entry.
    const std::string action = c.audit;
    if (action == "jobs.watchdog.expired") ++expired;
    if (action == "jobs.watchdog.timeout") ++timedOut;
  }
  EXPECT_EQ(audits("jobs.watchdog.expired").size(), expired);
  EXPECT_EQ(audits("jobs.watchdog.timeout").size(), timedOut);
  // The loop checks the reason of timed_out rows alone and so passes over this backup, whose
  // status is failed.
  EXPECT_EQ(value<std::string>("SELECT error_message FROM backups WHERE tenant_id = $1", a_.tenant),
            "timed out: no completion from the agent");
  // The agent that claimed the drill learns of its cancel with its next
  // heartbeat.
  auto heartbeat = core_->svc().jobControls().ActiveJobControls(ctx(), a_.tenant, "agent-1");
  ASSERT_TRUE(heartbeat.ok());
  bool drillCancelled = false;
  // ids[6] is the seventh case, the drill claimed 6 h 31 min ago. A case inserted above it moves
  // the index.
  for (const ad::JobControl& jc : *heartbeat) drillCancelled |= jc.JobID == ids[6] && jc.Cancel;
  EXPECT_TRUE(drillCancelled);

  // A second pass finds nothing more to end.
  jobs_->runWatchdogCheck(ctx());
  // Had the second pass picked up jobs that were already ended, their new entries would raise the
  // count above that of the first pass.
  EXPECT_EQ(audits("jobs.watchdog.timeout").size(), timedOut);
}

// A backup, and a claimed base backup, run as long as their agent's
// reported backup timeout allows, and half an hour more; without a report
// the fixed limits hold. A claimed on-demand request keeps its own limit
// when that is the longer.
TEST_F(Watchdog, BackupsGetTheLimitTheirAgentReports) {
  // 36000 s are 10 h, and with the extra half hour the limit is 10 h 30 min. The backups of 10 h
  // 29 min and 10 h 31 min stand on either side of it.
  exec("UPDATE agents SET backup_timeout_seconds = 36000 WHERE id = 'agent-1' AND tenant_id = $1", a_.tenant);
  // 7200 s give 2 h 30 min. 1800 s would give one hour in all, but a base backup counts at least
  // an hour before the half hour is added, hence 1 h 30 min. NULL stands for no report and leaves
  // the fixed limits in force.
  exec(
      "INSERT INTO agents (id, tenant_id, last_seen_at, backup_timeout_seconds) VALUES "
      "('agent-2h', $1, now(), 7200), ('agent-30m', $1, now(), 1800), ('agent-silent', $1, now(), NULL)",
      a_.tenant);
  // Another tenant's agent of the same name says nothing about this one's.
  const UUID other = seed_tenant();
  // The backup of 5 h carries this agent's name under the tenant being tested. If the lookup
  // matched the name alone, 10 h 30 min would apply and the backup would go on running; it must
  // fail by the fixed limit instead.
  exec("INSERT INTO agents (id, tenant_id, backup_timeout_seconds) VALUES ('agent-elsewhere', $1, 36000)", other);
  struct Case {
    const char* name;
    const char* table;  // "backups", "pitr_basebackups" or "backup_requests"
    // Written to agent_id for a backup and to claimed_by for the other two tables. The pass has to
    // find the agent's timeout through that column.
    const char* agent;
    Duration age;      // since the start or claim
    const char* want;  // the status after the pass
  } cases[] = {
      {"10 h agent, backup of 5 h", "backups", "agent-1", 5 * kHr, "running"},
      {"10 h agent, backup of 10 h 29 min", "backups", "agent-1", 10 * kHr + 29 * kMin, "running"},
      {"10 h agent, backup of 10 h 31 min", "backups", "agent-1", 10 * kHr + 31 * kMin, "failed"},
      {"2 h agent, backup of 2 h 31 min", "backups", "agent-2h", 2 * kHr + 31 * kMin, "failed"},
      {"silent agent, backup of 4 h 29 min", "backups", "agent-silent", 4 * kHr + 29 * kMin, "running"},
      {"silent agent, backup of 4 h 31 min", "backups", "agent-silent", 4 * kHr + 31 * kMin, "failed"},
      {"agent of another tenant, backup of 5 h", "backups", "agent-elsewhere", 5 * kHr, "failed"},
      {"10 h agent, base backup claimed 7 h ago", "pitr_basebackups", "agent-1", 7 * kHr, "uploading"},
      {"2 h agent, base backup claimed 2 h 31 min ago", "pitr_basebackups", "agent-2h", 2 * kHr + 31 * kMin,
       "timed_out"},
      // The agent gives a base backup an hour at least.
      {"30 min agent, base backup claimed 1 h 29 min ago", "pitr_basebackups", "agent-30m", kHr + 29 * kMin,
       "uploading"},
      {"30 min agent, base backup claimed 1 h 31 min ago", "pitr_basebackups", "agent-30m", kHr + 31 * kMin,
       "timed_out"},
      {"silent agent, base backup claimed 6 h 29 min ago", "pitr_basebackups", "agent-silent", 6 * kHr + 29 * kMin,
       "uploading"},
      {"silent agent, base backup claimed 6 h 31 min ago", "pitr_basebackups", "agent-silent", 6 * kHr + 31 * kMin,
       "timed_out"},
      // An on-demand request waits for its backup as long as the agent
      // allows it, and never less than its own limit.
      {"10 h agent, request claimed 7 h ago", "backup_requests", "agent-1", 7 * kHr, "claimed"},
      {"10 h agent, request claimed 10 h 31 min ago", "backup_requests", "agent-1", 10 * kHr + 31 * kMin, "timed_out"},
      {"2 h agent, request claimed 5 h ago", "backup_requests", "agent-2h", 5 * kHr, "claimed"},
      {"silent agent, request claimed 6 h 1 min ago", "backup_requests", "agent-silent", 6 * kHr + kMin, "timed_out"},
  };
  std::vector<UUID> ids;
  int n = 0;
  for (const Case& c : cases) {
    // One active base backup per database: each case has its own.
    const UUID db = seed_database({.tenant = a_.tenant, .name = "wd" + std::to_string(++n)});
    const TimePoint since = now_ - c.age;
    // A string_view makes the comparisons below compare text. With the bare const char* they would
    // compare addresses.
    const std::string_view table = c.table;
    const std::string agent = c.agent;
    if (table == "backups") {
      // A backup row has no claim here, so its age counts from started_at.
      ids.push_back(
          value<UUID>("INSERT INTO backups (database_id, tenant_id, status, started_at, agent_id) "
                      "VALUES ($1, $2, 'running', $3, $4) RETURNING id",
                      db, a_.tenant, since, agent));
    } else if (table == "pitr_basebackups") {
      ids.push_back(value<UUID>(
          "INSERT INTO pitr_basebackups (tenant_id, database_id, status, created_at, claimed_at, claimed_by) "
          "VALUES ($1, $2, 'uploading', $3, $3, $4) RETURNING id",
          a_.tenant, db, since, agent));
    } else {
      // A request refers to its database by name and not by id, so the name is selected from the
      // row just seeded.
      ids.push_back(value<UUID>(
          "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at, claimed_at, claimed_by) "
          "SELECT $1, name, 'claimed', $3, $3, $4 FROM databases WHERE id = $2 RETURNING request_id",
          a_.tenant, db, since, agent));
    }
  }
  jobs_->runWatchdogCheck(ctx());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Requests have their key in request_id, the other two tables in id.
    const std::string idColumn = std::string_view(cases[i].table) == "backup_requests" ? "request_id" : "id";
    EXPECT_EQ(value<std::string>(std::string("SELECT status FROM ") + cases[i].table + " WHERE " + idColumn + " = $1",
                                 ids[i]),
              cases[i].want);
  }
  // A failed backup says when the watchdog gave up on it, a running one
  // has no such mark.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE tenant_id = $1 AND status = 'failed' "
                           "AND timed_out_at IS NOT NULL",
                           a_.tenant),
            4);
  // The four are agent-1 at 10 h 31 min, agent-2h at 2 h 31 min, agent-silent at 4 h 31 min and
  // agent-elsewhere at 5 h. Without the status in the query the count must stay the same; a mark
  // on a running backup would raise it.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backups WHERE tenant_id = $1 AND timed_out_at IS NOT NULL", a_.tenant),
            4);
}

// Five jobs of one tenant end in one pass: three drills past 2 h, a base backup past 8 h and a
// request past 15 min. That must give four timeout entries and one expiry, yet a single rule
// lookup and a single evaluation.
TEST_F(Watchdog, OnePassAuditsEachJobAndLooksUpEachTenantOnce) {
  for (const char* name : {"a", "b", "c"}) drill(name, "queued", 3 * kHr);
  const UUID base = value<UUID>(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, created_at) "
      "VALUES ($1, $2, $3) RETURNING id",
      a_.tenant, app_, now_ - 9 * kHr);
  exec("INSERT INTO backup_requests (tenant_id, database_name, requested_at) VALUES ($1, 'app', $2)", a_.tenant,
       now_ - kHr);
  // Has to exist before the pass, since the watchdog's log lines are read from it at the end.
  platform::base::testing::LogCapture log;
  jobs_->runWatchdogCheck(ctx());

  const auto entries = audits("jobs.watchdog.timeout");
  // Fatal, because back() on an empty vector below would be undefined.
  ASSERT_EQ(entries.size(), 4u);
  // A set, so the test does not depend on the order in which one sweep ends its drills.
  std::set<std::string> drills;
  for (const auto& e : entries) {
    if (e["job_type"] == "Drill") drills.insert(e["database"].get<std::string>());
  }
  EXPECT_EQ(drills, (std::set<std::string>{"a", "b", "c"}));
  // The base backup's entry is the last one, so the drills are swept before it. Its row carries no
  // database name, hence the empty string. Comparing the dumps also rejects extra keys, and
  // nlohmann::json sorts keys, so the order they are written in here does not matter.
  EXPECT_EQ(entries.back().dump(),
            nlohmann::json({{"database", ""}, {"job_id", base.str()}, {"job_type", "Basebackup"}}).dump());
  EXPECT_EQ(audits("jobs.watchdog.expired").size(), 1u);
  EXPECT_EQ(lookups_, std::vector<UUID>{a_.tenant});
  EXPECT_EQ(evaluated_, std::vector<UUID>{a_.tenant});
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[watchdog] Basebackup job " + base.str() + " (db= tenant=" + a_.tenant.str() + ") timed out"),
            lines.end());
}

// A verdict and its audit entry commit together. A trail that refuses the
// entry when it is written leaves the verdict standing, as any failed audit
// write does; a transaction that fails at its commit, as when the console
// stops before it, leaves neither, and the next pass gives both.
TEST_F(Watchdog, AVerdictAndItsAuditEntryCommitTogether) {
  // Raises an error for the one action given as trigger argument and lets other entries through.
  // Both triggers below share it and differ just in when it fires: at the insert, or at the
  // commit.
  exec(
      "CREATE FUNCTION refuse_entry() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.action = TG_ARGV[0] THEN RAISE EXCEPTION 'entry refused'; END IF; RETURN NEW; END $$");
  struct Case {
    const char* name;
    const char* trigger;  // the refusal, on audit_log
    std::string status;   // of the drill after the pass
    // 0 in both cases, for different reasons: in the first the entry was refused alone, in the
    // second it was rolled back together with the verdict.
    size_t entries;       // of that drill after the pass
  } cases[] = {
      {"written",
       "CREATE TRIGGER refuse BEFORE INSERT ON audit_log FOR EACH ROW "
       "EXECUTE FUNCTION refuse_entry('jobs.watchdog.timeout')",
       "timed_out", 0},
      {"committed",
       "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON audit_log DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW EXECUTE FUNCTION refuse_entry('jobs.watchdog.timeout')",
       "queued", 0},
  };
  // Filters by job id, because audits() returns the tenant's entries from earlier rounds as well.
  const auto entriesOf = [&](const UUID& d) {
    size_t n = 0;
    for (const auto& e : audits("jobs.watchdog.timeout")) n += e["job_id"] == d.str() ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round takes a drill of its own, an hour past the 2 h limit for queued drills, since the
    // one before it has ended by then.
    const UUID d = drill(c.name, "queued", 3 * kHr);
    exec(c.trigger);
    platform::base::testing::LogCapture log;
    jobs_->runWatchdogCheck(ctx());
    // PostgreSQL aborts a transaction at a failed statement, so in the first case the verdict can
    // stand only if the refused insert is contained, as by a savepoint. In the second the error
    // comes at the commit and the drill is queued again.
    EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", d), c.status);
    EXPECT_EQ(entriesOf(d), c.entries);
    // Lifts the refusal for the second pass. Both triggers are also named refuse, so the next
    // round could not create its own while this one remained.
    exec("DROP TRIGGER refuse ON audit_log");
    jobs_->runWatchdogCheck(ctx());
    EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", d), "timed_out");
    // A drill that is already timed_out is not judged again, so its refused entry is not made up
    // for and the count stays 0. The drill that was still queued gets its verdict and one entry
    // now.
    EXPECT_EQ(entriesOf(d), c.status == "queued" ? 1u : 0u);
  }
}

TEST_F(Watchdog, OnlyExpiredRequestsEvaluateNoRules) {
  exec("INSERT INTO backup_requests (tenant_id, database_name, requested_at) VALUES ($1, 'app', $2)", a_.tenant,
       now_ - kHr);
  jobs_->runWatchdogCheck(ctx());
  // Shows that the pass did end the request. Without it, the empty lookups_ below would also hold
  // for a pass that did nothing.
  EXPECT_EQ(audits("jobs.watchdog.expired").size(), 1u);
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(Watchdog, AStandbyRunsNoSweep) {
  // The election is fixed to not being leader. The drill is due by an hour, so its staying queued
  // comes from the role and not from its age.
  core_->SetHA(std::make_shared<testing::FixedElection>(false));
  const UUID d = drill("app", "queued", 3 * kHr);
  jobs_->runWatchdogCheck(ctx());
  EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", d), "queued");
  EXPECT_TRUE(audits("jobs.watchdog.timeout").empty());
  EXPECT_TRUE(lookups_.empty());

  // The same jobs_ object goes on and the same drill is now ended, so the role has to be read anew
  // with each pass.
  core_->SetHA(std::make_shared<testing::FixedElection>(true));
  jobs_->runWatchdogCheck(ctx());
  EXPECT_EQ(value<std::string>("SELECT status FROM drill_runs WHERE drill_id = $1", d), "timed_out");
}

TEST_F(Watchdog, RemovesControlsOfJobsLongEndedOrGone) {
  // Both ended drills were started 30 h ago and differ in when they completed, 25 h against 1 h
  // before now_. The clean-up must therefore judge by completed_at, with its limit somewhere
  // between the two.
  const UUID old = drill("old", "success", 30 * kHr);
  exec("UPDATE drill_runs SET completed_at = $2 WHERE drill_id = $1", old, now_ - 25 * kHr);
  const UUID recent = drill("recent", "cancelled", 30 * kHr);
  exec("UPDATE drill_runs SET completed_at = $2 WHERE drill_id = $1", recent, now_ - kHr);
  // Claimed an hour ago, far below the limit for claimed drills, so the sweeps of this pass leave
  // it running and its control must stay.
  const UUID running = drill("running", "running", kHr, kHr);
  // An id with no row in drill_runs, as for a job that has since been deleted.
  const UUID gone = *UUID::random();
  const UUID restoreTest = *UUID::random();
  auto& svc = core_->svc();
  for (const UUID& id : {old, recent, running, gone}) {
    ASSERT_TRUE(svc.jobControls().UpsertJobControl(ctx(), a_.tenant, "Drill", id, true, false, "").ok());
  }
  // A type outside the controllable ones is not judged.
  ASSERT_TRUE(svc.jobControls().UpsertJobControl(ctx(), a_.tenant, "Restore-Test", restoreTest, true, false, "").ok());

  platform::base::testing::LogCapture log;
  jobs_->runWatchdogCheck(ctx());
  // The first element spells out std::pair because the element type of the list is deduced from
  // it; the bare braces of the others have no type of their own.
  for (const auto& [id, kept] : {std::pair{old, false}, {recent, true}, {running, true}, {gone, false}}) {
    EXPECT_EQ(svc.jobControls().GetJobControl(ctx(), a_.tenant, "Drill", id)->has_value(), kept) << id.str();
  }
  EXPECT_TRUE(svc.jobControls().GetJobControl(ctx(), a_.tenant, "Restore-Test", restoreTest)->has_value());
  const auto lines = log.lines();
  // The two are the controls of old and gone. The Restore-Test control has no job row either and
  // must not be counted.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[watchdog] removed 2 stale job control(s)"), lines.end());
}

// Ties the limits to what depends on them: the claimed limit to the agent's own, and each sweep to
// an entry in the table of timeouts.
TEST(WatchdogTimeouts, ClaimedJobsOutlastTheAgentsLimit) {
  // The agent ends a drill or restore after 6 hours itself and reports it;
  // the console must not end it first.
  EXPECT_GT(watchdogTimeout("Claimed"), base::kHour * 6);
  EXPECT_EQ(watchdogTimeout("Backup-Now-Pending"), base::kMinute * 15);
  // A sweep whose Entry had no counterpart would have no limit to go by. begin and end come from
  // separate calls, so watchdogTimeouts() has to give out the same container both times.
  for (const ad::watchdogSweep& s : ad::watchdogSweeps()) {
    EXPECT_TRUE(std::any_of(watchdogTimeouts().begin(), watchdogTimeouts().end(), [&](const auto& t) {
      return t.first == s.Entry;
    })) << s.Entry;
  }
}

}  // namespace
}  // namespace pellomar::api
