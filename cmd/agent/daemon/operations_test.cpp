#include "cmd/agent/daemon/operations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cmd/agent/backuprun/backup_requests.hpp"
#include "cmd/agent/backuprun/completion.hpp"
#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/pitr/basebackup.hpp"
#include "cmd/agent/pitr/mysql_basebackup.hpp"
#include "cmd/agent/pitr/mysql_restore.hpp"
#include "cmd/agent/pitr/restore.hpp"
#include "cmd/agent/verify/drill.hpp"
#include "cmd/agent/verify/report_queue.hpp"
#include "cmd/agent/verify/restore_to_db.hpp"
#include "internal/wire/backup.hpp"

namespace pellomar::agent::daemon {
namespace {

using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;

bool empty(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) || ec;
}

// A report queued while the console was away goes out after the next
// heartbeat that reaches it, without a restart; a failed heartbeat sends
// nothing more.
TEST(DefaultOperations, AHeartbeatReplaysTheCompletionQueue) {
  ScratchDir queue;
  ScriptedConsole console({{503, ""}, {200, "{}"}, {200, "{}"}, {200, "{}"}});
  auto a = road::testing::roadAgent(console.url(),
                                    road::testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", queue.path()));
  wire::backupCompletion c;
  c.backup_id = "0b7e5bd0-4f0e-4f3c-9a51-5d1d8f0c1a09";
  c.status = "failed";
  c.error = "upload: console gone";
  ASSERT_TRUE(road::queueBackupCompletion(*a, c).ok());
  const std::string dir = *road::backupCompletionQueueDir(*a);

  Operations ops = defaultOperations(*a);
  EXPECT_FALSE(ops.heartbeat().ok());
  EXPECT_EQ(console.count(), 1u);
  EXPECT_FALSE(empty(dir));

  ASSERT_TRUE(ops.heartbeat().ok());
  auto got = console.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].path, wire::kAgentBackupCompletePath);
  EXPECT_EQ(got[2].body, link::mustJSON(c));
  EXPECT_TRUE(empty(dir));

  // An empty queue: the heartbeat alone.
  ASSERT_TRUE(ops.heartbeat().ok());
  EXPECT_EQ(console.count(), 4u);
}

// An instance killed while it served an on-demand request leaves its
// claims. The start-up replay sends what that instance had queued first
// (here the real report of the request's backup), then reports each claim
// failed through its own route, once.
TEST(DefaultOperations, TheStartUpReportsTheClaimsAKilledInstanceLeft) {
  ScratchDir queue;
  ScriptedConsole console({{200, "{}"}});
  auto a = road::testing::roadAgent(console.url(),
                                    road::testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", queue.path()));
  const std::string requestID = "7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6";
  const std::string requestPath = "/api/v1/agent/backup-requests/" + requestID + "/complete";
  const std::string requestFailure = R"({"error":"agent restarted during the job","success":false})";
  wire::backupCompletion done;
  done.backup_id = "0b7e5bd0-4f0e-4f3c-9a51-5d1d8f0c1a09";
  done.status = "success";
  done.size_bytes = 42;
  wire::backupCompletion cut = done;
  cut.status = "failed";
  cut.size_bytes = 0;
  cut.error = "agent restarted during the job";
  link::testing::inDeadInstance([&] {
    auto request = verify::claimRecord::take(*a, {"backup-request", requestID, requestPath, requestFailure});
    auto backup = verify::claimRecord::take(
        *a, {"backup", done.backup_id, std::string(wire::kAgentBackupCompletePath), link::mustJSON(cut)});
    if (!request.ok() || !backup.ok()) return false;
    (void)request->release();
    (void)backup->release();
    return road::queueBackupCompletion(*a, done).ok();
  });

  Operations ops = defaultOperations(*a);
  ops.reconcileBackupCompletions();
  auto got = console.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, wire::kAgentBackupCompletePath);
  EXPECT_EQ(got[0].body, link::mustJSON(done));
  std::set<std::string> failures;
  for (size_t i = 1; i < got.size(); ++i) failures.insert(got[i].path + " " + got[i].body);
  EXPECT_EQ(failures, (std::set<std::string>{requestPath + " " + requestFailure,
                                             std::string(wire::kAgentBackupCompletePath) + " " + link::mustJSON(cut)}));
  ops.reconcileBackupCompletions();
  EXPECT_EQ(console.count(), 3u);
}

// Every kind of claim, killed after the console's answer and before its
// record: the next instance's start-up sends nothing for it, and its first
// claim of the kind asks with the token the killed one left, which the
// console answers with the same job; an answer settles it. Against the
// console's own routes, and for a job whose record survived:
// cmd/agent/daemon/claim_restart_console_test.cpp.
TEST(DefaultOperations, EveryKindOfClaimAsksFirstWithTheTokenAKilledInstanceLeft) {
  using claimFn = std::function<Result<bool>(link::AgentClient&)>;
  const auto got = [](auto r) -> Result<bool> {
    if (!r.ok()) return r.error();
    return r->has_value();
  };
  struct Case {
    std::string name;
    std::string job;  // the console's answer that hands out a job
    claimFn claim;
  };
  const std::vector<Case> cases = {
      {"backup request", R"({"request_id":"r-1","database_name":"app"})",
       [&](link::AgentClient& a) { return got(road::claimBackupRequest(a)); }},
      {"drill",
       R"({"drill_id":"d-1","database_name":"app","backup_id":"b-1","backup_format":"blob","engine":"postgresql",)"
       R"("started_at":"x"})",
       [&](link::AgentClient& a) { return got(verify::claimDrill(a)); }},
      {"restore into a new database",
       R"({"job_id":"j-1","database_name":"app","engine":"postgresql","target_name":"app_copy","backup_id":"b-1"})",
       [&](link::AgentClient& a) { return got(verify::claimRestoreToDB(a)); }},
      {"PostgreSQL base backup", R"({"job_id":"j-1","database_id":"db-1"})",
       [&](link::AgentClient& a) { return got(pitr::claimBasebackup(a)); }},
      {"MySQL base backup", R"({"job_id":"j-1","database_id":"db-1"})",
       [&](link::AgentClient& a) { return got(pitr::claimMySQLBasebackup(a)); }},
      {"PostgreSQL restore to a point in time", R"({"job_id":"j-1","database_name":"app"})",
       [&](link::AgentClient& a) { return got(pitr::claimRestore(a)); }},
      {"MySQL restore to a point in time", R"({"job_id":"j-1","database_name":"app"})",
       [&](link::AgentClient& a) { return got(pitr::claimMySQLRestore(a)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir queue;
    ScriptedConsole console({{200, c.job}, {200, c.job}, {204, ""}});
    auto a = road::testing::roadAgent(console.url(),
                                      road::testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", queue.path()));
    link::testing::inDeadInstance([&] {
      auto claimed = c.claim(*a);
      return claimed.ok() && *claimed;
    });
    ASSERT_EQ(console.count(), 1u);

    Operations ops = defaultOperations(*a);
    ops.reconcileBackupCompletions();
    EXPECT_EQ(console.count(), 1u) << "nothing recorded, nothing to report";
    auto again = c.claim(*a);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(*again);
    auto next = c.claim(*a);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_FALSE(*next);
    EXPECT_EQ(link::testing::claimTokenPattern(console), "A A B");
  }
}

}  // namespace
}  // namespace pellomar::agent::daemon
