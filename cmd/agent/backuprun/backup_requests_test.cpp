// On-demand requests against a scripted console: the claim answers, how
// each way a claimed request ends is reported, the write side of the
// backup lock, the imposed storage target and the cancel control.
#include "cmd/agent/backuprun/backup_requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "cmd/agent/backuprun/road_testing.hpp"
#include "cmd/agent/link/backup_request_poll.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "cmd/agent/link/job_tracker.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::road {
namespace {

using link::testing::Answer;
using link::testing::ScratchDir;
using link::testing::ScriptedConsole;

constexpr const char* kRequestID = "7d1e2f3a-4b5c-4d6e-8f70-81a2b3c4d5e6";

std::string claimBody(const std::string& extra, const std::string& database = "shop") {
  return std::string(R"({"request_id":")") + kRequestID + R"(","database_name":")" + database + "\"" + extra + "}";
}

TEST(BackupRequestClaim, AnswersOfTheClaimRoute) {
  struct Case {
    const char* what;
    Answer answer;
    bool none;
    std::string err;  // empty: a claim
  } cases[] = {
      {"nothing pending", {204, "", {}}, true, ""},
      {"a claim", {200, claimBody(R"(,"claimed_at":null,"priority":"HIGH")"), {}}, false, ""},
      {"no database",
       {200, std::string(R"({"request_id":")") + kRequestID + "\"}", {}},
       false,
       "invalid backup request claim"},
      {"no request id", {200, R"({"database_name":"shop"})", {}}, false, "invalid backup request claim"},
      {"not JSON", {200, "ok", {}}, false, "decode backup request claim: "},
      {"wrong type", {200, claimBody(R"(,"cancel":"yes")"), {}}, false, "decode backup request claim: "},
      {"refused",
       {403, std::string(2000, 'e'), {}},
       false,
       "request /api/v1/agent/backup-requests/claim: HTTP 403: " + std::string(1024, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({c.answer});
    auto a = testing::roadAgent(console.url(), {});
    auto r = claimBackupRequest(*a);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.err));
      if (c.answer.status >= 400) {
        EXPECT_EQ(r.error().message(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(!r->has_value(), c.none);
    const auto got = console.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/v1/agent/backup-requests/claim");
    EXPECT_EQ(link::testing::claimTokenPattern(console), "A");
    EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
  }
  auto gone = testing::roadAgent("http://127.0.0.1:1", {});
  auto r = claimBackupRequest(*gone);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("request /api/v1/agent/backup-requests/claim: "));
}

// A claim the console may have answered without the answer arriving (no
// answer at all, or a failure of the console) is asked again with the same
// token, which hands out the same request; an answer settles the token, and
// the next claim has a fresh one.
TEST(BackupRequestClaim, AsksAgainWithTheTokenOfAClaimThatGotNoAnswer) {
  ScriptedConsole console({{503, "", {}}, {204, "", {}}, {204, "", {}}});
  auto a = testing::roadAgent(console.url(), {});
  ASSERT_FALSE(claimBackupRequest(*a).ok());
  auto gone = testing::roadAgent("http://127.0.0.1:1", {});
  ASSERT_FALSE(claimBackupRequest(*gone).ok()) << "no console to answer";
  auto none = claimBackupRequest(*a);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(claimBackupRequest(*a).ok());
  // The claim without an answer is asked again; an answered one's token
  // is not sent again.
  EXPECT_EQ(link::testing::claimTokenPattern(console), "A A B");
}

// What one served request sent to the console after the claim.
std::vector<std::string> completions(const ScriptedConsole& console) {
  std::vector<std::string> out;
  for (const auto& r : console.received()) {
    if (r.path == std::string("/api/v1/agent/backup-requests/") + kRequestID + "/complete") out.push_back(r.body);
  }
  return out;
}

TEST(BackupRequests, EachEndOfAClaimedRequestIsReported) {
  ScratchDir target;
  const std::string targetJSON =
      R"(,"storage_target":{"kind":"local","path":")" + target.path() + R"(","prefix":"od"})";
  const std::string mountedJSON = R"(,"storage_target":{"kind":"mounted","path":")" + target.path() + R"("})";
  const std::string unknownJSON = R"(,"storage_target":{"kind":"nfs","path":")" + target.path() + R"("})";
  struct Case {
    const char* what;
    std::string claim;  // empty: 204
    backupOutcome outcome;
    bool runs;
    std::vector<std::string> reports;
    const char* logs;
  } cases[] = {
      {"nothing pending", "", {}, false, {}, nullptr},
      {"cancelled before start",
       claimBody(R"(,"cancel":true)"),
       {},
       false,
       {R"({"error":"cancelled by server","success":false})"},
       "cancelled by server before start"},
      {"paused", claimBody(R"(,"paused":true)"), {}, false, {}, "paused by server"},
      {"unknown database",
       claimBody("", "Shop"),
       {},
       false,
       {R"({"error":"database not found on this agent","success":false})"},
       "Shop not found in local database set"},
      {"target rejected",
       claimBody(unknownJSON),
       {},
       false,
       {R"({"error":"storage target rejected: storage backend init for \")" + target.path() +
        R"(\" failed: unknown storage type: nfs","success":false})"},
       "claim storage target rejected"},
      {"with a mounted target",
       claimBody(mountedJSON),
       {true, false},
       true,
       {R"({"error":"","success":true})"},
       "claim storage target set (kind=mounted"},
      {"succeeded",
       claimBody(R"(,"priority":"HIGH")"),
       {true, false},
       true,
       {R"({"error":"","success":true})"},
       "priority=high"},
      {"with its target",
       claimBody(targetJSON),
       {true, false},
       true,
       {R"({"error":"","success":true})"},
       "claim storage target set (kind=local"},
      {"skipped",
       claimBody(""),
       {false, true},
       true,
       {R"({"error":"skipped","success":false})"},
       "skipped: no artefact produced"},
      {"failed", claimBody(""), {}, true, {R"({"error":"backup failed","success":false})"}, "FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({c.claim.empty() ? Answer{204, "", {}} : Answer{200, c.claim, {}}, {200, "{}", {}}});
    auto a = testing::roadAgent(console.url(), {});
    platform::base::testing::LogCapture logs;
    bool ran = false;
    bool sawMandatory = false;
    auto run = [&](const Context&, const link::DatabaseInfo& db, const std::string&) {
      ran = true;
      EXPECT_EQ(db.Name, "shop");
      // The write side is held: no scheduled backup can run now.
      EXPECT_FALSE(a->backupExclusive.try_lock_shared());
      sawMandatory = link::currentStorageTarget(*a).mandatory;
      return c.outcome;
    };
    auto plenty = [](const std::string&) -> Result<workdir::FsStat> {
      return workdir::FsStat{0xEF53, 1000000, uint64_t{1} << 30, 4096};
    };
    runPendingBackupRequestsWith(*a, Context::background(), {{"shop", "postgres", std::nullopt}}, run, plenty);
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(completions(console), c.reports);
    if (c.logs) {
      EXPECT_TRUE(testing::logged(logs, c.logs)) << c.logs;
    }
    // Everything the request imposed is released.
    EXPECT_EQ(sawMandatory, c.claim.find("storage_target") != std::string::npos && c.runs);
    EXPECT_FALSE(link::currentStorageTarget(*a).mandatory);
    EXPECT_TRUE(a->backupExclusive.try_lock());
    a->backupExclusive.unlock();
    EXPECT_FALSE(a->jobTracker->applyControl(kRequestID, true, false, ""));
  }
}

TEST(BackupRequests, ACancelControlEndsTheRunAndALateOneDoesNot) {
  struct Case {
    const char* what;
    bool finishes;  // the run succeeds although the cancel came
    std::string report;
    const char* logs;
  } cases[] = {
      {"cancelled while running", false, R"({"error":"cancelled by server","success":false})", "CANCELLED after"},
      {"cancelled just after it finished", true, R"({"error":"","success":true})", "succeeded in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({{200, claimBody(""), {}}, {200, "{}", {}}});
    auto a = testing::roadAgent(console.url(), {});
    platform::base::testing::LogCapture logs;
    auto run = [&](const Context& ctx, const link::DatabaseInfo&, const std::string&) {
      // The console's control arrives through the tracker, as a heartbeat
      // answer delivers it.
      EXPECT_TRUE(a->jobTracker->applyControl(kRequestID, true, false, ""));
      EXPECT_TRUE(ctx.done());
      return backupOutcome{c.finishes, false};
    };
    runPendingBackupRequestsWith(*a, Context::background(), {{"shop", "mysql", std::nullopt}}, run);
    EXPECT_EQ(completions(console), std::vector<std::string>{c.report});
    EXPECT_TRUE(testing::logged(logs, c.logs));
  }
}

// The .json files in the claims directory below `dir`, with their text.
std::vector<std::string> claimRecords(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".json" && e.path().parent_path().filename() == "claims") {
      std::ifstream in(e.path());
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Served from the main loop, the run heartbeats on its own, so the
// console's cancel reaches it while it runs; the claim is on disk from the
// claim until the report went out, naming the report that would close the
// request had the agent died.
TEST(BackupRequests, ServedFromTheLoopACancelReachesTheRunningBackup) {
  ScratchDir state;
  const std::string controls = std::string(R"({"accepted":true,"job_controls":{")") + kRequestID +
                               R"(":{"cancel":true,"paused":false,"priority":"normal"}}})";
  ScriptedConsole console({{200, claimBody(""), {}}, {200, controls, {}}});
  auto a = testing::roadAgent(console.url(), testing::processEnvWith("PELLOMAR_COMPLETION_QUEUE_DIR", state.path()));
  a->cfg.HeartbeatInterval = std::chrono::milliseconds(1);
  platform::base::testing::LogCapture logs;
  std::string servedFor;
  std::vector<std::string> whileRunning;
  auto run = [&](const Context& ctx, const link::DatabaseInfo&, const std::string& requestID) {
    servedFor = requestID;
    whileRunning = claimRecords(state.path());
    // Only the companion's heartbeat can end this wait early.
    EXPECT_FALSE(ctx.sleep_for(std::chrono::minutes(2)));
    return backupOutcome{};
  };
  runPendingBackupRequestsWith(*a, Context::background(), {{"shop", "postgres", std::nullopt}}, run,
                               workdir::systemStatfs, requestHeartbeat::own);
  EXPECT_EQ(servedFor, kRequestID);
  EXPECT_EQ(completions(console), std::vector<std::string>{R"({"error":"cancelled by server","success":false})"});
  EXPECT_TRUE(testing::logged(logs, "CANCELLED after"));
  ASSERT_EQ(whileRunning.size(), 1u);
  EXPECT_THAT(whileRunning[0],
              ::testing::HasSubstr(std::string("/api/v1/agent/backup-requests/") + kRequestID + "/complete"));
  EXPECT_THAT(whileRunning[0], ::testing::HasSubstr("agent restarted during the job"));
  EXPECT_TRUE(claimRecords(state.path()).empty());
}

TEST(BackupRequests, ThePollServesKnownDatabasesUnderTheProcessContext) {
  auto a = testing::roadAgent("http://127.0.0.1:1", {});
  a->cfg.HeartbeatInterval = std::chrono::milliseconds(1);
  auto [process, stopProcess] = Context::background().with_cancel();
  a->processContext = process;
  std::atomic<int> served{0};
  std::atomic<bool> underProcess{true};
  auto [cycle, endCycle] = Context::background().with_cancel();
  a->serveBackupRequest = [&](const Context& ctx, const std::vector<link::DatabaseInfo>& dbs) {
    EXPECT_EQ(dbs.size(), 1u);
    // The cycle's end does not reach a request the poll started.
    endCycle.cancel();
    if (ctx.done()) underProcess = false;
    ++served;
  };
  // With uploads off the poll returns at once, whatever is known.
  link::setKnownDatabases(*a, {{"shop", "postgres", std::nullopt}});
  a->cfg.Upload = false;
  link::pollBackupRequestsDuringCycle(*a, cycle);
  EXPECT_EQ(served.load(), 0);
  a->cfg.Upload = true;

  auto [cycle2, endCycle2] = Context::background().with_cancel();
  endCycle = endCycle2;
  link::setKnownDatabases(*a, {{"shop", "postgres", std::nullopt}});
  link::pollBackupRequestsDuringCycle(*a, cycle2);
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(underProcess.load());
  stopProcess.cancel();
}

}  // namespace
}  // namespace pellomar::agent::road
