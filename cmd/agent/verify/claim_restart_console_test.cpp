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

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"
#include "internal/api/downloads/downloads_testing.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/wire/proofs.hpp"
#include "internal/wire/routes.hpp"
#include "test/support/served.hpp"

namespace pellomar::agent::verify {
namespace {

using platform::id::UUID;

// One kind of job an agent claims: how the console queues one, how the
// agent claims it (the job's id, or none), the record the agent keeps of
// it and where the job's state is read.
struct jobKind {
  std::string name;
  std::function<UUID()> queue;
  std::function<Result<std::optional<std::string>>(const link::AgentClient&)> claim;
  std::function<agentReport(const std::string& id)> record;
  std::string statusQuery;
};

class ClaimAcrossRestarts : public api::testing::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (HasFatalFailure()) return;
    // While `away_`, the console fails every request, as one that cannot
    // take a report now does.
    served_ =
        std::make_unique<test::ServedHandler>([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          if (away_) return w.write_header(503);
          routes_(w, r);
        });
    agent_ = link::testing::testAgent(served_->base());
    agent_->cfg.APIKey = kInstall;
    ASSERT_TRUE(agent_->agentKey->store(kKey1).ok());
    newStateDir();
    source_ = database("app", agent("a1"));
    backup_ = backup(source_, agent("a1"));
  }
  void TearDown() override {
    served_.reset();
    DownloadTest::TearDown();
  }

  std::vector<jobKind> kinds() {
    return {
        {"drill",
         [&] {
           const UUID id = *UUID::random();
           exec(
               "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, started_at, "
               "db_size_bytes, cleanup_status) VALUES ($1, $2, 'app', $3, 'queued', now(), 1000, 'not_started')",
               id, tenant, backup_);
           return id;
         },
         [](const link::AgentClient& a) -> Result<std::optional<std::string>> {
           PLM_ASSIGN_OR_RETURN(auto c, claimDrill(a));
           if (!c) return std::optional<std::string>();
           return std::optional<std::string>(c->DrillID);
         },
         [](const std::string& id) {
           return agentReport{"drill", id, wire::agentDrillCompletePath(id),
                              drillReportBody(false, 0, 0, std::string(kAgentRestarted), nullptr, "")};
         },
         "SELECT status FROM drill_runs WHERE drill_id = $1"},
        {"restore into a new database",
         [&] {
           return value<UUID>(
               "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, "
               "backup_id) VALUES ($1, $2, 'app', 'postgresql', 'app_copy', $3) RETURNING id",
               tenant, source_, backup_);
         },
         [](const link::AgentClient& a) -> Result<std::optional<std::string>> {
           PLM_ASSIGN_OR_RETURN(auto c, claimRestoreToDB(a));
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
         "SELECT status FROM restore_to_db_jobs WHERE id = $1"},
    };
  }

  // A state directory no instance of this process has used: an instance
  // takes over what a dead one left once, at its first claim of a kind.
  void newStateDir() {
    states_.push_back(std::make_unique<link::testing::ScratchDir>());
    dbclient::ToolEnvironment env;
    env.entries = {"PELLOMAR_COMPLETION_QUEUE_DIR=" + states_.back()->path()};
    agent_->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  }

  // The job the killed instance claimed, after `afterAnswer` (given the
  // job's id) ran in it: "" when it claimed none.
  std::string claimInKilledInstance(const jobKind& k, const std::function<bool(const std::string&)>& afterAnswer) {
    const std::string seen = states_.back()->path() + "/claimed-by-killed";
    link::testing::inDeadInstance([&] {
      auto got = k.claim(*agent_);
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
    auto record = claimRecord::take(*agent_, k.record(id));
    if (!record.ok()) return false;
    (void)record->release();
    return true;
  }

  std::vector<std::unique_ptr<link::testing::ScratchDir>> states_;
  std::atomic<bool> away_ = false;
  std::unique_ptr<test::ServedHandler> served_;
  std::unique_ptr<link::AgentClient> agent_;
  UUID source_, backup_;
};

// Killed after the console's answer and before its record: the next
// instance is handed the same job, which the console still holds running
// for this agent, instead of leaving it to the watchdog.
TEST_F(ClaimAcrossRestarts, AJobWhoseAnswerCameBeforeTheRecordIsHandedBackAfterTheRestart) {
  for (const jobKind& k : kinds()) {
    SCOPED_TRACE(k.name);
    const UUID job = k.queue();
    const std::string claimed = claimInKilledInstance(k, [](const std::string&) { return true; });
    ASSERT_EQ(claimed, job.str());
    ASSERT_EQ(value<std::string>(k.statusQuery, job), "running");

    // The next start: the records first (there are none), then the claim.
    replayUnfinishedClaims(*agent_);
    auto again = k.claim(*agent_);
    ASSERT_TRUE(again.ok()) << again.error().message();
    ASSERT_TRUE(again->has_value()) << "the job claimed by the killed instance is left running unattended";
    EXPECT_EQ(**again, job.str());
    auto next = k.claim(*agent_);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_FALSE(next->has_value()) << "the same job handed out a second time";
  }
}

// Killed after the record: the record's report closes the job at start,
// and the claim that follows never brings it back, whether that report
// reached the console at once or waited for a later try.
TEST_F(ClaimAcrossRestarts, ARecordedJobIsClosedAndNeverHandedBackAfterTheRestart) {
  for (const bool consoleAwayAtReplay : {false, true}) {
    newStateDir();
    for (const jobKind& k : kinds()) {
      SCOPED_TRACE(k.name + (consoleAwayAtReplay ? ", its report kept at start" : ", its report delivered at start"));
      const UUID job = k.queue();
      const std::string claimed = claimInKilledInstance(k, [&](const std::string& id) { return recordAndDie(k, id); });
      ASSERT_EQ(claimed, job.str());

      away_ = consoleAwayAtReplay;
      replayUnfinishedClaims(*agent_);
      away_ = false;
      auto again = k.claim(*agent_);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_FALSE(again->has_value()) << "the recorded job was handed out to run a second time";
      if (consoleAwayAtReplay) {
        EXPECT_EQ(value<std::string>(k.statusQuery, job), "running");
        EXPECT_EQ(reconcileReports(*agent_), 0u);
      }
      EXPECT_EQ(value<std::string>(k.statusQuery, job), "failed");
    }
  }
}

}  // namespace
}  // namespace pellomar::agent::verify
