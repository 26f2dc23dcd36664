#include "cmd/agent/verify/report_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "cmd/agent/dbclient/tool_env.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "cmd/agent/link/link_testing.hpp"
#include "cmd/agent/verify/claim_head.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/proc/proc.hpp"
#include "test/support/standin_server.hpp"

namespace pellomar::agent::verify {
namespace {

namespace http = platform::http;

// A console whose answer to a report is chosen by the test.
class ReportReceiver {
 public:
  ReportReceiver() : server_([this](auto& w, auto& r) { serve(w, r); }) {}
  std::string url() const { return "http://" + server_.address(); }
  void answer(int status) { status_ = status; }
  std::vector<std::string> bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    auto body = r.read_body(1 << 20);
    {
      std::lock_guard l(mu_);
      bodies_.push_back(r.path() + " " + (body.ok() ? *body : ""));
    }
    w.write_header(status_);
    (void)w.write("{}");
  }
  std::atomic<int> status_{201};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  test::LoopbackServer server_;
};

class ReportQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<link::AgentClient> agentFor(const std::string& url) {
    auto a = link::testing::testAgent(url);
    dbclient::ToolEnvironment env;
    env.entries = {"PELLOMAR_COMPLETION_QUEUE_DIR=" + state_.path()};
    a->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
    return a;
  }
  size_t filesKept() {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(state_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".json") ++n;
    }
    return n;
  }
  link::testing::ScratchDir state_;
  ReportReceiver console_;
};

const agentReport kReport{"restore-test", "5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f", "/api/v1/agent/restore-test",
                          R"({"report_id":"5f0c9f7e-6a8b-4d8e-9a51-2b4f0c1d2e3f","success":true})"};

TEST_F(ReportQueueTest, OutcomesByAnswer) {
  struct Case {
    int status;
    reportOutcome want;
    size_t kept;
  };
  const Case cases[] = {
      {201, reportOutcome::delivered, 0}, {200, reportOutcome::delivered, 0}, {500, reportOutcome::kept, 1},
      {503, reportOutcome::kept, 1},      {429, reportOutcome::kept, 1},      {400, reportOutcome::dropped, 0},
      {404, reportOutcome::dropped, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove_all(state_.path());
    std::filesystem::create_directories(state_.path());
    console_.answer(c.status);
    auto a = agentFor(console_.url());
    platform::base::testing::LogCapture logs;
    EXPECT_EQ(deliverReport(*a, kReport), c.want);
    EXPECT_EQ(filesKept(), c.kept);
    if (c.want == reportOutcome::dropped) {
      EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::EndsWith("report restore-test dropped: HTTP " +
                                                                        std::to_string(c.status))));
    }
  }
}

TEST_F(ReportQueueTest, AKeptReportIsSentAgainOnceAndThenGone) {
  // No console at all: the report waits.
  std::string deadURL;
  {
    ReportReceiver gone;
    deadURL = gone.url();
  }
  auto away = agentFor(deadURL);
  EXPECT_EQ(deliverReport(*away, kReport), reportOutcome::kept);
  EXPECT_EQ(filesKept(), 1u);
  reconcileReports(*away);
  EXPECT_EQ(filesKept(), 1u);

  // A console that fails, then takes it; a second report of the same id
  // replaces the first.
  auto a = agentFor(console_.url());
  console_.answer(503);
  EXPECT_EQ(deliverReport(*a, kReport), reportOutcome::kept);
  EXPECT_EQ(deliverReport(*a, kReport), reportOutcome::kept);
  EXPECT_EQ(filesKept(), 2u);
  EXPECT_TRUE(reportsQueued(*a));
  console_.answer(500);
  reconcileReports(*a);
  EXPECT_TRUE(reportsQueued(*a));
  console_.answer(201);
  reconcileReports(*a);
  EXPECT_FALSE(reportsQueued(*a));
  auto bodies = console_.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies.back(), kReport.path + " " + kReport.body);
}

// A queue file that does not hold a report (a member of a wrong type, not
// JSON at all) is passed over with a warning; the reports beside it still
// go out, and the agent does not end over it.
TEST_F(ReportQueueTest, AnUnreadableQueueFileDoesNotStopTheOthers) {
  auto a = agentFor(console_.url());
  console_.answer(503);
  ASSERT_EQ(deliverReport(*a, kReport), reportOutcome::kept);
  std::string dir;
  for (const auto& e : std::filesystem::recursive_directory_iterator(state_.path())) {
    if (e.is_regular_file() && e.path().extension() == ".json") dir = e.path().parent_path().string();
  }
  ASSERT_FALSE(dir.empty());
  const std::pair<const char*, const char*> odd[] = {
      {"kind-of-number.json", R"({"kind":5,"id":"x","path":"/api/v1/agent/restore-test","body":"{}"})"},
      {"id-of-list.json", R"({"kind":"restore-test","id":[],"path":"/api/v1/agent/restore-test","body":"{}"})"},
      {"not-json.json", "{\"kind\":"},
  };
  for (const auto& [name, text] : odd) {
    ASSERT_TRUE(platform::fs::write_file_atomic(dir + "/" + name, text, 0600).ok());
  }
  console_.answer(201);
  reconcileReports(*a);
  auto bodies = console_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies.back(), kReport.path + " " + kReport.body);
}

// --- Claims ------------------------------------------------------------

const agentReport kDrillFailure{
    "drill", "8d2f4c1e-0b3a-4e5f-9a61-7c8d9e0f1a2b",
    "/api/v1/agent/drill/8d2f4c1e-0b3a-4e5f-9a61-7c8d9e0f1a2b/complete",
    R"({"success":false,"rto_ms":0,"rows_asserted":0,"error":"agent restarted during the job"})"};

std::unique_ptr<link::AgentClient> agentWithState(const std::string& state, const std::string& url) {
  auto a = link::testing::testAgent(url);
  dbclient::ToolEnvironment env;
  env.entries = {"PELLOMAR_COMPLETION_QUEUE_DIR=" + state};
  a->tools = std::make_shared<const dbclient::ToolEnvironment>(std::move(env));
  return a;
}

// The .json files below `dir` whose parent directory is called `kind`.
size_t filesIn(const std::string& dir, const std::string& kind) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".json" && e.path().parent_path().filename() == kind) ++n;
  }
  return n;
}

// An agent killed while it held a claim leaves its record; the next
// instance reports the job failed once through its route, keeping the
// report when the console cannot take it yet.
TEST(ClaimRecords, AClaimADeadInstanceLeftIsReportedFailedOnce) {
  link::testing::ScratchDir state;
  ReportReceiver console;
  {
    auto dead = agentWithState(state.path(), console.url());
    link::testing::inDeadInstance([&] {
      auto r = claimRecord::take(*dead, kDrillFailure);
      if (!r.ok()) return false;
      (void)r->release();
      return true;
    });
  }
  EXPECT_EQ(filesIn(state.path(), "claims"), 1u);

  console.answer(503);
  auto a = agentWithState(state.path(), console.url());
  platform::base::testing::LogCapture logs;
  replayUnfinishedClaims(*a);
  EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr(
                                "drill " + kDrillFailure.id + " was claimed by a previous run and not finished")));
  EXPECT_EQ(filesIn(state.path(), "claims"), 0u);
  EXPECT_EQ(filesIn(state.path(), "reports"), 1u);
  console.answer(200);
  reconcileReports(*a);
  replayUnfinishedClaims(*a);
  const std::string sent = kDrillFailure.path + " " + kDrillFailure.body;
  EXPECT_EQ(console.bodies(), (std::vector<std::string>{sent, sent}));
  EXPECT_EQ(filesIn(state.path(), "reports"), 0u);
}

// A claim this or another living instance holds is never replayed; its
// end removes its record.
TEST(ClaimRecords, AHeldClaimIsLeftAloneAndItsEndRemovesIt) {
  link::testing::ScratchDir state;
  ReportReceiver console;
  auto a = agentWithState(state.path(), console.url());
  auto held = claimRecord::take(*a, kDrillFailure);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(filesIn(state.path(), "claims"), 1u);
  replayUnfinishedClaims(*a);
  EXPECT_EQ(filesIn(state.path(), "claims"), 1u);
  held->reset();
  EXPECT_EQ(filesIn(state.path(), "claims"), 0u);
  replayUnfinishedClaims(*a);
  EXPECT_TRUE(console.bodies().empty());

  // Without a place to keep it the job still runs, unrecorded.
  auto nowhere = link::testing::testAgent(console.url());
  nowhere->tools = std::make_shared<const dbclient::ToolEnvironment>();
  platform::base::testing::LogCapture logs;
  EXPECT_EQ(recordClaim(*nowhere, kDrillFailure), nullptr);
  EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr("warning: drill " + kDrillFailure.id + ": ")));
}

// The start-up replay says what it reports: a restore into a new database
// whose run had recorded its success before it ended is reported a
// success, and its log must not call it a failure.
TEST(ClaimRecords, TheReplaySaysWhetherItReportsASuccessOrAFailure) {
  const std::string job = "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  const std::string path = "/api/v1/agent/restore-to-db/" + job + "/complete";
  const std::string claimed = std::string(kRestoreToDBReport) + " " + job + " was claimed by a previous run";
  struct Case {
    const char* name;
    std::string body, logged, notLogged;
  };
  const Case cases[] = {
      {"success", R"({"success":true,"error":"","table_count":2,"total_rows":12})",
       claimed + " that succeeded and did not report it: reporting the success", "reporting it failed"},
      {"failure", R"({"success":false,"error":"agent restarted during the job","table_count":0,"total_rows":0})",
       claimed + " and not finished: reporting it failed", "reporting the success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link::testing::ScratchDir state;
    ReportReceiver console;
    const agentReport record{std::string(kRestoreToDBReport), job, path, c.body};
    {
      auto dead = agentWithState(state.path(), console.url());
      link::testing::inDeadInstance([&] {
        auto r = claimRecord::take(*dead, record);
        if (!r.ok()) return false;
        (void)r->release();
        return true;
      });
    }
    auto a = agentWithState(state.path(), console.url());
    platform::base::testing::LogCapture logs;
    replayUnfinishedClaims(*a);
    EXPECT_THAT(logs.lines(), ::testing::Contains(::testing::HasSubstr(c.logged)));
    EXPECT_THAT(logs.lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr(c.notLogged))));
    EXPECT_EQ(console.bodies(), std::vector<std::string>{path + " " + c.body});
  }
}

// Every kind's claim is recorded before its cancel or pause is answered,
// so that the answer is backed by a record; a job the head ends leaves
// none behind, one that runs holds it until it is done.
TEST(ClaimHead, TheRecordComesBeforeTheAnswerToACancelOrAPause) {
  link::testing::ScratchDir state;
  ReportReceiver console;
  auto a = agentWithState(state.path(), console.url());
  const auto records = [&] { return filesIn(state.path(), "claims"); };
  struct Case {
    const char* what;
    bool cancel;
    bool paused;
    std::string priority;
    std::vector<std::string> answered;  // empty: the job runs
    std::string runsWith;
  } cases[] = {
      {"cancelled", true, false, "high", {"cancel beside 1 record"}, ""},
      {"cancelled while paused", true, true, "", {"cancel beside 1 record"}, ""},
      {"paused", false, true, "low", {"pause beside 1 record"}, ""},
      {"to run", false, false, " HIGH ", {}, "high"},
      {"to run, no priority named", false, false, "", {}, "normal"},
      {"to run, a priority unknown", false, false, "urgent", {}, "normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> answered;
    std::optional<claimStart> started = startClaimedJob(
        *a, {.jobID = kDrillFailure.id,
             .cancel = c.cancel,
             .paused = c.paused,
             .priority = c.priority,
             .failure = kDrillFailure,
             .onCancel = [&] { answered.push_back("cancel beside " + std::to_string(records()) + " record"); },
             .onPaused = [&] { answered.push_back("pause beside " + std::to_string(records()) + " record"); }});
    EXPECT_EQ(answered, c.answered);
    if (!c.answered.empty()) {
      EXPECT_FALSE(started);
      EXPECT_EQ(records(), 0u);
      continue;
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(started->priority, c.runsWith);
    EXPECT_NE(started->record, nullptr);
    EXPECT_EQ(records(), 1u);
    started.reset();
    EXPECT_EQ(records(), 0u);
  }
  // A failure report that could not be written: the job runs unrecorded.
  auto bare = startClaimedJob(*a, {.jobID = kDrillFailure.id, .failure = Error("encode failure report")});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->record, nullptr);
  EXPECT_EQ(records(), 0u);
  // The head itself sends nothing: the answers are the kind's.
  EXPECT_TRUE(console.bodies().empty());
}

}  // namespace
}  // namespace pellomar::agent::verify
