// Claims of an agent that dies and starts again, against the console's own
// claim and completion routes over a real database and real sockets. The
// "killed" agent is a child process that ends without running a
// destructor; the test process is the instance that starts after it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "cmd/agent/backuprun/backup_requests.hpp"
#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"
#include "internal/api/agentreports/agentreports_testing.hpp"
#include "internal/api/pitr/restore_testing.hpp"
#include "internal/pitr/store.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/proofs.hpp"
#include "internal/wire/routes.hpp"
#include "test/support/served.hpp"

namespace pellomar::agent::daemon {

using verify::agentReport;
using verify::claimRecord;
using verify::kAgentRestarted;
namespace {

using platform::id::UUID;

// One kind of job an agent claims: how the console queues one, how the
// agent claims it (the job's id, or none), the record the agent keeps of
// it, the job's state at the console and the states it is held and
// failed in.
struct jobKind {
  std::string name;
  std::function<std::string()> queue;
  std::function<Result<std::optional<std::string>>(link::AgentClient&)> claim;
  std::function<agentReport(const std::string& id)> record;
  std::function<std::string(const std::string& id)> state;
  std::string held, failed;
};

// An agent of a console served on loopback, and the two ends of a claim
// a killed instance leaves.
class restartingAgent {
 public:
  // `routes` answer while the console is not away; the agent uses
  // `installKey` and `agentKey`.
  void start(const platform::http::Handler& routes, const std::string& installKey, const std::string& agentKey) {
    // While away, the console fails every request, as one that cannot
    // take a report now does.
    served_ = std::make_unique<test::ServedHandler>(
        [this, routes](platform::http::ResponseWriter& w, platform::http::Request& r) {
          if (away) return w.write_header(503);
          routes(w, r);
        });
    agent = link::testing::testAgent(served_->base());
    agent->cfg.APIKey = installKey;
    ASSERT_TRUE(agent->agentKey->store(agentKey).ok());
    newStateDir();
  }
  void stop() { served_.reset(); }
  // A state directory no instance of this process has used: an instance
  // takes over what a dead one left once, at its first claim of a kind.
  void newStateDir() {
    states_.push_back(std::make_unique<link::testing::ScratchDir>());
    dbclient::ToolEnvironment env;
    env.entries = {"PELLOMAR_COMPLETION_QUEUE_DIR=" + states_.back()->path()};
    agent->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  }

  // The job a killed instance claimed, after `afterAnswer` (given the job's
  // id) ran in it: "" when it claimed none.
  std::string claimInKilledInstance(const jobKind& k, const std::function<bool(const std::string&)>& afterAnswer) {
    const std::string seen = states_.back()->path() + "/claimed-by-killed";
    link::testing::inDeadInstance([&] {
      auto got = k.claim(*agent);
      if (!got.ok() || !*got) return false;
      std::ofstream(seen) << **got;
      return afterAnswer(**got);
    });
    std::string id;
    std::ifstream in(seen);
    std::getline(in, id);
    return id;
  }
  // The claim's record, left as a killed instance leaves it.
  bool recordAndDie(const jobKind& k, const std::string& id) {
    auto record = claimRecord::take(*agent, k.record(id));
    if (!record.ok()) return false;
    (void)record->release();
    return true;
  }

  // Killed after the console's answer and before its record: the next
  // instance is handed the same job, which the console still holds for
  // this agent, instead of leaving it to the watchdog.
  void expectHandedBackAfterAnswer(const jobKind& k) {
    SCOPED_TRACE(k.name);
    newStateDir();
    const std::string job = k.queue();
    const std::string claimed = claimInKilledInstance(k, [](const std::string&) { return true; });
    ASSERT_EQ(claimed, job);
    ASSERT_EQ(k.state(job), k.held);

    // The next start: the records first (there are none), then the claim.
    verify::replayUnfinishedClaims(*agent);
    auto again = k.claim(*agent);
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_TRUE(again->has_value()) << "the job claimed by the killed instance is left unattended";
    EXPECT_EQ(**again, job);
    auto next = k.claim(*agent);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_FALSE(next->has_value()) << "the same job handed out a second time";
    // Closed for the next case.
    EXPECT_EQ(verify::deliverJobReport(*agent, k.record(job)).ok(), true);
  }

  // Killed after the record: the record's report closes the job at start,
  // and the claim that follows never brings it back, whether that report
  // reached the console at once or waited for a later try.
  void expectClosedAfterRecord(const jobKind& k, bool consoleAwayAtReplay) {
    SCOPED_TRACE(k.name + (consoleAwayAtReplay ? ", its report kept at start" : ", its report delivered at start"));
    newStateDir();
    const std::string job = k.queue();
    const std::string claimed = claimInKilledInstance(k, [&](const std::string& id) { return recordAndDie(k, id); });
    ASSERT_EQ(claimed, job);

    away = consoleAwayAtReplay;
    verify::replayUnfinishedClaims(*agent);
    away = false;
    auto again = k.claim(*agent);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(again->has_value()) << "the recorded job was handed out to run a second time";
    if (consoleAwayAtReplay) {
      EXPECT_EQ(k.state(job), k.held);
      EXPECT_EQ(verify::reconcileReports(*agent), 0u);
    }
    EXPECT_EQ(k.state(job), k.failed);
  }

  std::atomic<bool> away = false;
  std::unique_ptr<link::AgentClient> agent;

 private:
  std::vector<std::unique_ptr<link::testing::ScratchDir>> states_;
  std::unique_ptr<test::ServedHandler> served_;
};

// Drills and restores into a new database.
class ProofClaimsAcrossRestarts : public api::testing::AgentReportTest {
 protected:
  void SetUp() override {
    AgentReportTest::SetUp();
    if (HasFatalFailure()) return;
    agent_.start(routes_, kInstall, kKey1);
    source_ = database("app", agent("a1"));
    backup_ = backup(source_, agent("a1"));
  }
  void TearDown() override {
    agent_.stop();
    AgentReportTest::TearDown();
  }
  std::vector<jobKind> kinds() {
    const auto stateOf = [this](const char* sql) {
      return [this, sql](const std::string& id) { return value<std::string>(sql, *UUID::parse(id)); };
    };
    return {
        {"drill",
         [&] {
           const UUID id = *UUID::random();
           exec(
               "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, started_at, "
               "db_size_bytes, cleanup_status) VALUES ($1, $2, 'app', $3, 'queued', now(), 1000, 'not_started')",
               id, tenant, backup_);
           return id.str();
         },
         [](link::AgentClient& a) -> Result<std::optional<std::string>> {
           PLM_ASSIGN_OR_RETURN(auto c, verify::claimDrill(a));
           if (!c) return std::optional<std::string>();
           return std::optional<std::string>(c->DrillID);
         },
         [](const std::string& id) {
           return agentReport{"drill", id, wire::agentDrillCompletePath(id),
                              verify::drillReportBody(false, 0, 0, std::string(kAgentRestarted), nullptr, "")};
         },
         stateOf("SELECT status FROM drill_runs WHERE drill_id = $1"), "running", "failed"},
        {"restore into a new database",
         [&] {
           return value<UUID>(
                      "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, "
                      "backup_id) VALUES ($1, $2, 'app', 'postgresql', 'app_copy', $3) RETURNING id",
                      tenant, source_, backup_)
               .str();
         },
         [](link::AgentClient& a) -> Result<std::optional<std::string>> {
           PLM_ASSIGN_OR_RETURN(auto c, verify::claimRestoreToDB(a));
           if (!c) return std::optional<std::string>();
           return std::optional<std::string>(c->JobID);
         },
         [](const std::string& id) {
           wire::restoreToDBCompleteRequest failed;
           failed.error = std::string(kAgentRestarted);
           platform::json::Writer w;
           wire::writeJSON(w, failed);
           return agentReport{"restore-to-db", id, wire::agentRestoreToDBCompletePath(id), w.take()};
         },
         stateOf("SELECT status FROM restore_to_db_jobs WHERE id = $1"), "running", "failed"},
    };
  }

  restartingAgent agent_;
  UUID source_, backup_;
};

TEST_F(ProofClaimsAcrossRestarts, AJobWhoseAnswerCameBeforeTheRecordIsHandedBackAfterTheRestart) {
  for (const jobKind& k : kinds()) agent_.expectHandedBackAfterAnswer(k);
}

TEST_F(ProofClaimsAcrossRestarts, ARecordedJobIsClosedAndNeverHandedBackAfterTheRestart) {
  for (const bool away : {false, true}) {
    for (const jobKind& k : kinds()) agent_.expectClosedAfterRecord(k, away);
  }
}

// On-demand backup requests and restores to a point in time.
class GatewayClaimsAcrossRestarts : public api::testing::PITRRestoreTest {
 protected:
  void SetUp() override {
    PITRRestoreTest::SetUp();
    if (HasFatalFailure()) return;
    agent_.start(routes_, kInstall, key);
  }
  void TearDown() override {
    agent_.stop();
    PITRRestoreTest::TearDown();
  }
  std::vector<jobKind> kinds() {
    return {
        {"backup request",
         [&] {
           return value<std::string>(
               "INSERT INTO backup_requests (tenant_id, database_name) VALUES ($1::uuid, 'pg') RETURNING "
               "request_id::text",
               tenant.str());
         },
         [](link::AgentClient& a) -> Result<std::optional<std::string>> {
           PLM_ASSIGN_OR_RETURN(auto c, road::claimBackupRequest(a));
           if (!c) return std::optional<std::string>();
           return std::optional<std::string>(c->request_id);
         },
         [](const std::string& id) {
           return agentReport{"backup-request", id, road::backupRequestCompletePath(id),
                              road::backupRequestReportBody(false, std::string(kAgentRestarted))};
         },
         [&](const std::string& id) {
           return value<std::string>("SELECT status FROM backup_requests WHERE request_id = $1::uuid", id);
         },
         "claimed", "failed"},
        {"PostgreSQL restore to a point in time",
         [&] {
           ::pellomar::pitr::Job j;
           j.TenantID = tenant;
           j.DatabaseID = dbID;
           j.DatabaseName = "pg";
           j.TargetTime = kT0 + std::chrono::seconds(15);
           j.LSNStart = "0/2000000";
           j.LSNEnd = "0/2FFFFFF";
           j.WALSegment = "000000010000000000000002";
           j.Status = "pending";
           j.DryRun = false;
           j.BasebackupID = basebackupID;
           auto made = ::pellomar::pitr::NewStore(pool()).CreateJob(ctx(), j);
           EXPECT_TRUE(made.ok()) << made.error().message();
           return made.ok() ? made->ID.str() : "";
         },
         [](link::AgentClient& a) -> Result<std::optional<std::string>> {
           PLM_ASSIGN_OR_RETURN(auto c, agent::pitr::claimRestore(a));
           if (!c) return std::optional<std::string>();
           return std::optional<std::string>(c->JobID);
         },
         [](const std::string& id) {
           platform::json::Writer w;
           w.begin_object();
           w.field("job_id", id);
           w.field("status", "failed");
           w.field("success", false);
           w.field("error", std::string(kAgentRestarted));
           w.end_object();
           return agentReport{"pitr_restore", id, std::string(wire::kAgentPITRRestoreCompletePath), w.take()};
         },
         [&](const std::string& id) {
           return value<std::string>("SELECT status FROM pitr_jobs WHERE id = $1::uuid", id);
         },
         "running", "failed"},
    };
  }

  restartingAgent agent_;
};

TEST_F(GatewayClaimsAcrossRestarts, AJobWhoseAnswerCameBeforeTheRecordIsHandedBackAfterTheRestart) {
  for (const jobKind& k : kinds()) agent_.expectHandedBackAfterAnswer(k);
}

TEST_F(GatewayClaimsAcrossRestarts, ARecordedJobIsClosedAndNeverHandedBackAfterTheRestart) {
  for (const bool away : {false, true}) {
    for (const jobKind& k : kinds()) agent_.expectClosedAfterRecord(k, away);
  }
}

}  // namespace
}  // namespace pellomar::agent::daemon
