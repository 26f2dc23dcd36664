/*
 * Checks what an agent sends in a heartbeat and what it does with the answer. The sending tests
 * script a console's HTTP answers, send one or more heartbeats, and then look at the requests
 * received, the key store and the captured log. The applying tests skip the network: they parse a
 * JSON body, apply it to the agent and read the result from its supervisors, job tracker and next
 * request. Many tests apply several answers to one agent, so each step starts from the state the
 * earlier ones left and the order of steps matters.
 */
#include "cmd/agent/link/heartbeat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/agent/link/archive_supervisor.hpp"
#include "cmd/agent/link/cached_target.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::link {
namespace {

using testing::Answer;
using testing::InstantClock;
using testing::MemoryKeyStore;
using testing::ScriptedConsole;
using testing::testAgent;

// The cast is unchecked, so it holds only for an agent whose agentKey really is a MemoryKeyStore,
// which is what the callers rely on testAgent() to provide.
MemoryKeyStore& keys(AgentClient& a) { return static_cast<MemoryKeyStore&>(*a.agentKey); }

// Matches by substring and keeps the order of logging. Callers mostly compare the whole vector, so
// a line logged twice or in another order fails the test just as a missing one does.
std::vector<std::string> linesContaining(base::testing::LogCapture& logs, std::string_view part) {
  std::vector<std::string> out;
  for (auto& l : logs.lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Polls `cond` for up to 30 s; the waits here are for another thread's
// progress, never a measure of time.
template <class F>
bool eventually(F cond) {
  // A steady clock, so that setting the system time during a test neither shortens nor stretches
  // the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline: the condition may have come true during the last sleep, or
  // the thread may have been held up past the end.
  return cond();
}

// The whole JSON text is compared, so the order of the fields and the absence of optional ones are
// part of the check. The agent is changed in three stages, and whatever a stage does not set
// carries over from the one before.
TEST(HeartbeatRequest, CarriesTheAgentsState) {
  AgentClient a;
  a.hostname = "db1";
  a.machineID = "";
  const std::string v = buildinfo::version();
  EXPECT_EQ(mustJSON(buildHeartbeatRequest(a)), R"({"hostname":"db1","machine_id":"","version":")" + v +
                                                    R"(","wal_archive_enabled":false,"run_mode":"daemon",)"
                                                    R"("backup_timeout_seconds":14400})")
      << "before the first discovery: neither discovered_count nor discovery_error";

  // The second stage fills the optional fields. The database id goes out trimmed, "  3f1c  " as
  // "3f1c", and the timeout of 10 h and 1 ms becomes 36001: 36000 whole seconds plus one for the
  // started second, so the console is never told a shorter limit than the real one.
  a.machineID = "m-1";
  a.cfg.DatabaseID = "  3f1c  ";
  a.cfg.WALArchive = true;
  a.runMode = "once";
  a.cfg.BackupTimeout = base::kHour * 10 + std::chrono::milliseconds(1);
  {
    // The discovery results are shared with other threads and written under their mutex; the inner
    // block releases it before the request is built. Once a count is there, discovery_error is
    // sent too, even when it is empty.
    std::lock_guard lock(a.discoveryMu);
    a.lastDiscoveryCount = 3;
  }
  EXPECT_EQ(mustJSON(buildHeartbeatRequest(a)),
            R"({"hostname":"db1","machine_id":"m-1","database_id":"3f1c","version":")" + v +
                R"(","wal_archive_enabled":true,"run_mode":"once","backup_timeout_seconds":36001,"discovered_count":3,)"
                R"("discovery_error":""})")
      << "the limit rounded up to whole seconds";

  // WALArchive is still true from the stage before, yet with Upload off the request must say
  // wal_archive_enabled is false. The blank database id, the empty run mode and the zero timeout
  // are left out of the JSON instead of being sent as empty values, unlike machine_id in the first
  // stage.
  a.cfg.Upload = false;
  a.cfg.DatabaseID = " ";
  a.runMode = "";
  a.cfg.BackupTimeout = Duration::zero();
  // These supervisors get no archiver function because they are not started here; they only hold
  // an error for the request to pick up. The quotes in the slot error show that such text is
  // escaped in the JSON.
  a.walArchive = std::make_shared<walArchiveSupervisor>(Context::background(), nullptr);
  a.walArchive->setLastError("slot \"x\" is active");
  a.mysqlBinlog = std::make_shared<mysqlBinlogSupervisor>(Context::background(), nullptr);
  a.mysqlBinlog->setLastError("binlog off");
  {
    std::lock_guard lock(a.discoveryMu);
    // A count of 0 is still sent, so a discovery that found nothing differs from one that has not
    // run yet.
    a.lastDiscoveryCount = 0;
    a.lastDiscoveryError = "psql: connection refused";
  }
  EXPECT_EQ(mustJSON(buildHeartbeatRequest(a)),
            R"({"hostname":"db1","machine_id":"m-1","version":")" + v +
                R"(","wal_archive_enabled":false,"wal_archive_error":"slot \"x\" is active",)"
                R"("mysql_binlog_archive_error":"binlog off","discovered_count":0,)"
                R"("discovery_error":"psql: connection refused"})");
}

// The first request has no agent key to send; the key in its answer must be in the store by the
// time heartbeat() returns and in the header of the second request. The second answer names no
// key, so the store count stays at 1 and the stored key is kept.
TEST(Heartbeat, StoresTheIssuedKeyBeforeSendingIt) {
  ScriptedConsole console({
      {200, R"({"accepted":true,"config":{},"job_controls":{},"agent_key":"plm-agent-1a2b"})"},
      {200, R"({"accepted":true,"config":{},"job_controls":{}})"},
  });
  auto a = testAgent(console.url());
  base::testing::LogCapture logs;
  ASSERT_TRUE(heartbeat(*a).ok());
  EXPECT_EQ(keys(*a).current(), "plm-agent-1a2b");
  ASSERT_TRUE(heartbeat(*a).ok());
  const auto got = console.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/v1/agent/heartbeat");
  EXPECT_FALSE(got[0].headers.has("X-Agent-Key"));
  EXPECT_EQ(got[1].headers.get("X-Agent-Key"), "plm-agent-1a2b");
  EXPECT_EQ(keys(*a).stores, 1);
  // The second answer carries the same configuration: nothing to say.
  EXPECT_EQ(
      linesContaining(logs, "console-config: applied"),
      std::vector<std::string>{"console-config: applied (profile= cores=0 parallel_jobs=0 compression= level=0)"});
}

// The console offers the same key twice. The store refuses it the first time, so the second
// request must still go out without a key; the second answer then brings it again and it is
// stored. A failed store costs a warning, not the heartbeat, which returns ok both times.
TEST(Heartbeat, AKeyThatCannotBeStoredIsNotUsed) {
  const std::string withKey = R"({"config":{},"agent_key":"plm-agent-1a2b"})";
  ScriptedConsole console({{200, withKey}, {200, withKey}});
  auto a = testAgent(console.url());
  keys(*a).refuse = true;
  base::testing::LogCapture logs;
  ASSERT_TRUE(heartbeat(*a).ok());
  keys(*a).refuse = false;
  ASSERT_TRUE(heartbeat(*a).ok());
  const auto got = console.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[1].headers.has("X-Agent-Key")) << "the key was sent without being durable";
  EXPECT_EQ(keys(*a).current(), "plm-agent-1a2b");
  EXPECT_EQ(linesContaining(logs, "agent key"),
            std::vector<std::string>{
                "warning: could not store the agent key: agent key file /state/agent.key: read-only file system"});
  // The key is a credential, so no log line may contain it, the warning about the failed store
  // included.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("plm-agent-1a2b"), std::string::npos) << "key logged: " << l;
}

// The JSON escapes decode to a real carriage return and line feed. Sent as a header value, such a
// key would end X-Agent-Key and begin a header of its own, so it is refused before it reaches the
// store. The heartbeat still succeeds, and the warning does not quote the key.
TEST(Heartbeat, AnUnusableKeyIsRefused) {
  ScriptedConsole console({{200, R"({"agent_key":"plm-agent\r\nX-Evil: 1"})"}});
  auto a = testAgent(console.url());
  base::testing::LogCapture logs;
  ASSERT_TRUE(heartbeat(*a).ok());
  EXPECT_EQ(keys(*a).stores, 0);
  EXPECT_EQ(linesContaining(logs, "agent key"),
            std::vector<std::string>{"warning: ignoring an unusable agent key in the heartbeat answer"});
}

// The console answers this when it no longer knows the key an agent sends
// (the agent was deleted, or its key reset) and the agent may register
// again.
const std::string kRegisterAgain = R"({"error":"agent key no longer valid","register_again":true})";
const std::string kReissued = R"({"accepted":true,"config":{},"job_controls":{},"agent_key":"plm-agent-new"})";

// The two ways a heartbeat is sent: once, and at start with retries.
struct HeartbeatForm {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing.
  Status (*send)(AgentClient&);
};
// The retrying form runs here with its real delays and no test clock. That costs no time as long
// as the scripts hold only 200, 401 and 403, which are not retried; a 429 or 5xx added to them
// would make the test really wait.
const HeartbeatForm kHeartbeatForms[] = {
    {"heartbeat", [](AgentClient& a) { return heartbeat(a); }},
    {"heartbeatWithRetry",
     [](AgentClient& a) { return heartbeatWithRetry(a, "initial heartbeat", initialHeartbeatRetryDelays); }},
};

// One send() uses up two answers: the 401 drops the old key, and the repeat without it brings the
// new one. The second send() takes the third answer and must already carry the new key.
TEST(Heartbeat, AKeyTheConsoleNoLongerKnowsIsForgottenAndTheAgentRegistersAgain) {
  for (const HeartbeatForm& form : kHeartbeatForms) {
    SCOPED_TRACE(form.name);
    ScriptedConsole console({{401, kRegisterAgain}, {200, kReissued}, {200, R"({"accepted":true})"}});
    auto a = testAgent(console.url());
    ASSERT_TRUE(keys(*a).store("plm-agent-old").ok());
    base::testing::LogCapture logs;
    Status st = form.send(*a);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(keys(*a).current(), "plm-agent-new");
    ASSERT_TRUE(form.send(*a).ok());

    const auto got = console.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].headers.get("X-Agent-Key"), "plm-agent-old");
    EXPECT_FALSE(got[1].headers.has("X-Agent-Key")) << "first contact again, without the forgotten key";
    EXPECT_EQ(got[1].headers.get("X-API-Key"), "install-key");
    // The repeat is the same report with only the key header gone. The install key is what
    // identifies the agent at that moment.
    EXPECT_EQ(got[1].body, got[0].body);
    EXPECT_EQ(got[2].headers.get("X-Agent-Key"), "plm-agent-new");
    EXPECT_EQ(linesContaining(logs, "registering again"),
              std::vector<std::string>{
                  "the console no longer knows this agent's key (agent deleted or key reset): registering again"});
  }
}

// The key is dropped only when three things come together: status 401, the register_again flag,
// and a key that was actually sent. Each of the first four cases lacks one of them and must end
// after a single request with the key untouched.
TEST(Heartbeat, OnlyTheRegisterAgainRefusalDropsTheKey) {
  struct Case {
    const char* what;
    std::vector<Answer> script;
    std::string key;  // the key before
    // Makes the key store fail, so that the key cannot be forgotten. The key then stays, and no
    // second request is sent, although the script holds a good answer for one.
    bool refuseForget;
    size_t requests;
    bool ok;
    std::string keyAfter;
    // Counts attempts, not successes: in the last case it is 1 while the key is still there.
    int forgets;
  };
  const std::vector<Case> cases = {
      {"invalid agent key",
       {{401, R"({"error":"invalid agent key"})"}},
       "plm-agent-old",
       false,
       1,
       false,
       "plm-agent-old",
       0},
      {"the same text without the flag",
       {{401, R"({"error":"agent key no longer valid"})"}},
       "plm-agent-old",
       false,
       1,
       false,
       "plm-agent-old",
       0},
      {"the flag with another status", {{403, kRegisterAgain}}, "plm-agent-old", false, 1, false, "plm-agent-old", 0},
      {"an agent without a key", {{401, kRegisterAgain}}, "", false, 1, false, "", 0},
      {"refused again without the key: sent twice at most",
       {{401, kRegisterAgain}, {401, kRegisterAgain}},
       "plm-agent-old",
       false,
       2,
       false,
       "",
       1},
      {"registered again but paused: refused, and no key told",
       {{401, kRegisterAgain}, {403, R"({"accepted":false,"lifecycle_status":"paused"})"}},
       "plm-agent-old",
       false,
       2,
       false,
       "",
       1},
      {"a key that cannot be forgotten stays and is not sent again",
       {{401, kRegisterAgain}, {200, kReissued}},
       "plm-agent-old",
       true,
       1,
       false,
       "plm-agent-old",
       1},
  };
  for (const HeartbeatForm& form : kHeartbeatForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.what);
      ScriptedConsole console(c.script);
      auto a = testAgent(console.url());
      // The key has to be stored before refuse is set, since a refusing store turns down new keys
      // as well.
      if (!c.key.empty()) ASSERT_TRUE(keys(*a).store(c.key).ok());
      keys(*a).refuse = c.refuseForget;
      base::testing::LogCapture logs;
      EXPECT_EQ(form.send(*a).ok(), c.ok);
      // Bounds the repeat: when the request without the key is refused with register_again too,
      // the count must stop at 2 instead of going round again.
      EXPECT_EQ(console.count(), c.requests);
      keys(*a).refuse = false;
      EXPECT_EQ(keys(*a).current(), c.keyAfter);
      EXPECT_EQ(keys(*a).forgets, c.forgets);
      for (const auto& l : logs.lines()) EXPECT_EQ(l.find("plm-agent-old"), std::string::npos) << "key logged: " << l;
    }
  }
}

// The single-shot form reports each of these as an error, while the retrying form lets an empty or
// malformed 200 pass.
TEST(Heartbeat, EveryUnusableAnswerIsAFailure) {
  struct Case {
    const char* what;
    Answer answer;
    std::string error;
  } cases[] = {
      {"paused agent",
       {403, R"({"accepted":false,"lifecycle_status":"paused"})"},
       "request /api/v1/agent/heartbeat: HTTP 403"},
      {"key required", {401, R"({"error":"agent key required"})"}, "request /api/v1/agent/heartbeat: HTTP 401"},
      {"empty answer", {200, ""}, "parse heartbeat response: empty answer"},
      {"not JSON", {200, "<html>"}, "parse heartbeat response: json: parse error"},
      {"wrong type", {200, R"({"config":{"cores":"x"}})"}, "parse heartbeat response: config: json: field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({c.answer});
    auto a = testAgent(console.url());
    Status st = heartbeat(*a);
    ASSERT_FALSE(st.ok());
    // rfind(x, 0) == 0 means "starts with". Only the beginning is compared because the parser adds
    // details of its own after it.
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_EQ(console.count(), 1u) << "a single heartbeat is not retried";
  }
}

// The 503 is retried after one wait and the 200 is then applied. The clock records each wait
// without spending it; the check on the first is a lower bound of 2 s, so a longer wait passes
// too.
TEST(HeartbeatWithRetry, RetriesAndThenApplies) {
  ScriptedConsole console({
      {503, R"({"error":"authentication unavailable"})"},
      {200, R"({"config":{"compression":"gzip","compression_level":4},"job_controls":{}})"},
  });
  auto a = testAgent(console.url());
  InstantClock clock(TimePoint{});
  base::testing::LogCapture logs;
  Status st = heartbeatWithRetry(*a, "initial heartbeat", initialHeartbeatRetryDelays, {&clock, nullptr});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(console.count(), 2u);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_GE(clock.sleeps[0], base::seconds(2));
  EXPECT_EQ(a->consoleConfig->effectiveCompression(), "gzip");
  EXPECT_EQ(a->consoleConfig->effectiveCompressionLevel(), 4);
  EXPECT_EQ(console.received()[1].headers.get("Content-Type"), "application/json");
}

// JSON allows blanks after the closing brace, so the padded bodies stay valid and only their size
// decides. With exactly 65536 bytes both the compression and the key take effect; with 65537 the
// same object is dropped whole, leaving zstd and no key.
TEST(HeartbeatWithRetry, AnUnusableAnswerChangesNothingButIsNoFailure) {
  const std::string gzip = R"({"config":{"compression":"gzip"},"agent_key":"plm-agent-77"})";
  struct Case {
    const char* what;
    std::string body;
    std::string warning;  // empty: none
    bool applied;
  } cases[] = {
      {"empty answer", "", "", false},
      {"not JSON", "{oops", "warning: could not parse heartbeat response: parse heartbeat response: json: parse error",
       false},
      {"wrong type", R"({"job_controls":{"j":{"cancel":"yes"}}})",
       "warning: could not parse heartbeat response: parse heartbeat response: job_controls", false},
      {"64 KiB exactly", gzip + std::string(kHeartbeatAnswerLimit - gzip.size(), ' '), "", true},
      {"one byte more than 64 KiB", gzip + std::string(kHeartbeatAnswerLimit - gzip.size() + 1, ' '),
       "warning: could not parse heartbeat response: parse heartbeat response: answer larger than 65536 bytes", false},
      {"a megabyte", gzip + std::string(1 << 20, ' '),
       "warning: could not parse heartbeat response: parse heartbeat response: answer larger than 65536 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedConsole console({{200, c.body}});
    auto a = testAgent(console.url());
    base::testing::LogCapture logs;
    Status st = heartbeatWithRetry(*a, "initial heartbeat", initialHeartbeatRetryDelays);
    ASSERT_TRUE(st.ok()) << st.error().message();
    const auto warnings = linesContaining(logs, "warning:");
    if (c.warning.empty()) {
      // front() on an empty vector would be undefined, but the message is evaluated only when the
      // expectation fails, and then there is at least one warning.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    }
    EXPECT_EQ(a->consoleConfig->effectiveCompression(), c.applied ? "gzip" : "zstd");
    EXPECT_EQ(keys(*a).current(), c.applied ? "plm-agent-77" : "");
  }
}

// A 403 ends the call at once, with one request. A 500 is tried again until the delays run out:
// the first try plus four retries make the 5 requests. The script has a single entry, so the test
// depends on the console repeating its last answer.
TEST(HeartbeatWithRetry, ErrorStatusesFail) {
  {
    ScriptedConsole console({{403, R"({"accepted":false,"lifecycle_status":"paused"})"}});
    auto a = testAgent(console.url());
    Status st = heartbeatWithRetry(*a, "initial heartbeat", initialHeartbeatRetryDelays);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "request /api/v1/agent/heartbeat: HTTP 403");
    EXPECT_EQ(console.count(), 1u);
  }
  {
    ScriptedConsole console({{500, "down"}});
    auto a = testAgent(console.url());
    InstantClock clock(TimePoint{});
    Status st = heartbeatWithRetry(*a, "initial heartbeat", initialHeartbeatRetryDelays, {&clock, nullptr});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "initial heartbeat: HTTP 500: down");
    EXPECT_EQ(console.count(), 5u);
  }
}

// Parses a body and applies it. The body must not be empty: that parses to no response, and the
// second dereference would have nothing to refer to. A failed ASSERT leaves only this helper, and
// the calling test goes on.
void apply(AgentClient& a, const char* body) {
  auto r = parseHeartbeatResponse(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  applyHeartbeatConfig(a, &**r);
}

TEST(HeartbeatWithRetry, AConsoleThatIsNotThereExhaustsTheRetries) {
  std::string url;
  {
    // Starting a console and destroying it yields an address with a valid port on which nothing
    // listens any more, so each try fails in the transport and not with an HTTP status.
    ScriptedConsole gone;
    url = gone.url();
  }
  auto a = testAgent(url);
  InstantClock clock(TimePoint{});
  base::testing::LogCapture logs;
  Status st = heartbeatWithRetry(*a, "initial heartbeat", initialHeartbeatRetryDelays, {&clock, nullptr});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("initial heartbeat: http client: POST " + url + "/api/v1/agent/heartbeat: ", 0),
            0u)
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" (exhausted 4 retries)")) << st.error().message();
  EXPECT_EQ(clock.sleeps.size(), 4u);
  // Five tries make four log lines: one for each failure that is followed by a wait. The fifth
  // failure is returned to the caller, marked "(exhausted 4 retries)".
  EXPECT_EQ(linesContaining(logs, "initial heartbeat transport error: ").size(), 4u);
}

// The address is only a placeholder, since answers are applied directly. The control for job-z
// matches no registered job and is passed over without disturbing the other two.
TEST(ApplyHeartbeatConfig, ControlsReachTrackedJobsOnly) {
  auto a = testAgent("http://127.0.0.1:1");
  int cancelled = 0;
  a->jobTracker->registerJob("job-a", "drill", [&] { ++cancelled; });
  a->jobTracker->registerJob("job-b", "backup-request", [] {});
  auto r = parseHeartbeatResponse(
      R"({"job_controls":{"job-a":{"cancel":true},"job-b":{"paused":true},"job-z":{"cancel":true}}})");
  ASSERT_TRUE(r.ok());
  applyHeartbeatConfig(*a, &**r);
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(a->jobTracker->isPaused("job-b"));
  // No answer means no action: the cancel callback must not run a second time.
  applyHeartbeatConfig(*a, nullptr);
  EXPECT_EQ(cancelled, 1);
}

TEST(ApplyHeartbeatConfig, APausedJobTheConsoleNoLongerListsIsResumed) {
  auto a = testAgent("http://127.0.0.1:1");
  a->jobTracker->registerJob("job-p", "backup-request", [] {});
  a->jobTracker->registerJob("job-q", "backup-request", [] {});
  apply(*a, R"({"job_controls":{"job-p":{"paused":true},"job-q":{"paused":true}}})");
  ASSERT_TRUE(a->jobTracker->isPaused("job-p") && a->jobTracker->isPaused("job-q"));

  apply(*a, R"({"config":{}})");
  EXPECT_TRUE(a->jobTracker->isPaused("job-p")) << "an answer without the list says nothing about controls";

  base::testing::LogCapture logs;
  // This list is present but leaves out job-p, which resumes it. job-q is still listed as paused
  // and stays so without a new log line; the next answer resumes it by an explicit false. The log
  // check covers all lines, so any further message would fail it.
  apply(*a, R"({"job_controls":{"job-q":{"paused":true,"priority":"high"}}})");
  EXPECT_FALSE(a->jobTracker->isPaused("job-p"));
  EXPECT_TRUE(a->jobTracker->isPaused("job-q"));
  apply(*a, R"({"job_controls":{"job-q":{"paused":false}}})");
  EXPECT_FALSE(a->jobTracker->isPaused("job-q"));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"job-control: resuming job job-p (backup-request)",
                                                    "job-control: resuming job job-q (backup-request)"}));
}

// Settings are not kept from an earlier answer: after one without a configuration, gzip at level 5
// gives way to zstd at level 0. The 1 handed to effectiveParallelJobs() is the fallback, returned
// once the console no longer sets a value, where 4 came back before. The fall-back itself is not
// logged.
TEST(ApplyHeartbeatConfig, AnAnswerWithoutConfigurationFallsBackToTheOptions) {
  auto a = testAgent("http://127.0.0.1:1");
  auto with = parseHeartbeatResponse(R"({"config":{"compression":"gzip","compression_level":5,"parallel_jobs":4}})");
  auto without = parseHeartbeatResponse(R"({"job_controls":{}})");
  ASSERT_TRUE(with.ok() && without.ok());
  base::testing::LogCapture logs;
  applyHeartbeatConfig(*a, &**with);
  EXPECT_EQ(a->consoleConfig->effectiveParallelJobs(false, 1), 4);
  applyHeartbeatConfig(*a, &**without);
  EXPECT_EQ(a->consoleConfig->effectiveCompression(), "zstd");
  EXPECT_EQ(a->consoleConfig->effectiveCompressionLevel(), 0);
  EXPECT_EQ(a->consoleConfig->effectiveParallelJobs(false, 1), 1);
  EXPECT_EQ(
      linesContaining(logs, "console-config:"),
      std::vector<std::string>{"console-config: applied (profile= cores=0 parallel_jobs=4 compression=gzip level=5)"});
}

// The steps run in order on one agent, and each is judged against the configuration the previous
// one left in force. The comparison covers more than the line prints: adding only pitr_targets
// logs the zstd line again with the same text.
TEST(ApplyHeartbeatConfig, OnlyAChangedConfigurationIsLogged) {
  auto a = testAgent("http://127.0.0.1:1");
  const std::string gzip = R"({"config":{"compression":"gzip","compression_level":5}})";
  const std::string zstd = R"({"config":{"compression":"zstd"}})";
  const std::string gzipLine = "console-config: applied (profile= cores=0 parallel_jobs=0 compression=gzip level=5)";
  const std::string zstdLine = "console-config: applied (profile= cores=0 parallel_jobs=0 compression=zstd level=0)";
  struct Step {
    std::string answer;
    std::vector<std::string> logged;
  } steps[] = {
      {gzip, {gzipLine}},
      {gzip, {}},
      {gzip, {}},
      {zstd, {zstdLine}},
      // An invalid value mended to what is in force changes nothing.
      {R"({"config":{"compression":"lz4"}})", {"console-config: lz4 compression not supported, falling back to zstd"}},
      {R"({"config":{"compression":"zstd","pitr_targets":{"postgresql":"db-1"}}})", {zstdLine}},
      {R"({"job_controls":{}})", {}},
      // Back after an answer without one: in force again.
      {zstd, {zstdLine}},
  };
  // Each step gets a capture of its own, so the expected lines are those of that step alone.
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto resp = parseHeartbeatResponse(steps[i].answer);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    base::testing::LogCapture logs;
    applyHeartbeatConfig(*a, &**resp);
    EXPECT_EQ(linesContaining(logs, "console-config:"), steps[i].logged);
  }
}

// Supervisors whose archivers run until stopped, counting slot drops.
struct Archivers {
  // Puts both supervisors into the agent. The archiver sleeps for an hour but wakes when its
  // context ends, which is how a stop takes effect within the time eventually() allows. Only the
  // WAL supervisor gets a slot-drop callback.
  explicit Archivers(AgentClient& a) {
    auto run = [](const Context& ctx, const std::string&) -> Status {
      ctx.sleep_for(base::kHour);
      return Status();
    };
    a.walArchive = std::make_shared<walArchiveSupervisor>(Context::background(), run, [this] { ++drops; });
    a.mysqlBinlog = std::make_shared<mysqlBinlogSupervisor>(Context::background(), run);
  }
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> drops{0};
};

// Goes through the switch in order: on without a target, on with targets, no instruction, off. The
// first step starts nothing and leaves a reason in each supervisor, from where the next request
// takes it.
TEST(ApplyHeartbeatConfig, TheArchiveToggleStartsAndStopsBothArchivers) {
  auto a = testAgent("http://127.0.0.1:1");
  Archivers arch(*a);
  base::testing::LogCapture logs;

  apply(*a, R"({"config":{"wal_archive":true}})");
  EXPECT_FALSE(a->walArchive->isRunning());
  EXPECT_EQ(linesContaining(logs, "toggle"),
            (std::vector<std::string>{"wal-archive: console toggle start failed: PITR deaktiviert: keine Ziel-DB",
                                      "mysql-binlog-archive: console toggle start skipped: PITR deaktiviert: keine "
                                      "Ziel-DB"}));
  const auto req = buildHeartbeatRequest(*a);
  EXPECT_EQ(req.wal_archive_error, "PITR deaktiviert: keine Ziel-DB") << "the next heartbeat reports it";
  EXPECT_EQ(req.mysql_binlog_archive_error, "PITR deaktiviert: keine Ziel-DB");
  // Each heartbeat answer repeats the switch: the reason is logged once,
  // and every heartbeat still reports it.
  for (int beat = 0; beat < 3; ++beat) apply(*a, R"({"config":{"wal_archive":true}})");
  EXPECT_EQ(linesContaining(logs, "toggle").size(), 2u);
  EXPECT_EQ(buildHeartbeatRequest(*a).wal_archive_error, "PITR deaktiviert: keine Ziel-DB");
  EXPECT_EQ(buildHeartbeatRequest(*a).mysql_binlog_archive_error, "PITR deaktiviert: keine Ziel-DB");

  apply(*a, R"({"config":{"wal_archive":true,"pitr_targets":{"postgresql":"pg-1","mysql":"my-1"}}})");
  EXPECT_TRUE(a->walArchive->isRunning());
  EXPECT_EQ(a->walArchive->databaseID(), "pg-1");
  EXPECT_TRUE(a->mysqlBinlog->isRunning());
  EXPECT_EQ(a->mysqlBinlog->databaseID(), "my-1");
  EXPECT_TRUE(buildHeartbeatRequest(*a).wal_archive_enabled);

  // No instruction: the archivers stay as they are.
  apply(*a, R"({"config":{"pitr_targets":{"postgresql":"pg-1","mysql":"my-1"}}})");
  EXPECT_TRUE(a->walArchive->isRunning());
  EXPECT_TRUE(a->mysqlBinlog->isRunning());

  apply(*a, R"({"config":{"wal_archive":false,"pitr_targets":{"postgresql":"pg-1","mysql":"my-1"}}})");
  // Stopping is asynchronous: applying the answer only asks for it, so the test polls. The drop
  // count is read right afterwards, which requires the slot to be dropped by the time isRunning()
  // turns false.
  EXPECT_TRUE(eventually([&] { return !a->walArchive->isRunning() && !a->mysqlBinlog->isRunning(); }));
  EXPECT_EQ(arch.drops.load(), 1) << "stopping WAL archiving drops its slot";
}

// The agent's wal-archive option starts archiving at service start-up, but
// the console's switch decides afterwards, and the heartbeat reports what
// holds.
TEST(ApplyHeartbeatConfig, TheConsolesSwitchOutranksTheWALArchiveOption) {
  auto a = testAgent("http://127.0.0.1:1");
  a->cfg.WALArchive = true;
  a->cfg.DatabaseID = "pg-pinned";
  Archivers arch(*a);
  EXPECT_TRUE(buildHeartbeatRequest(*a).wal_archive_enabled) << "configured, not yet started";
  // Stands in for the service start-up, which starts archiving from the option before any answer
  // has come.
  a->walArchive->start("pg-pinned");
  EXPECT_TRUE(buildHeartbeatRequest(*a).wal_archive_enabled);

  apply(*a, R"({"config":{"wal_archive":false}})");
  ASSERT_TRUE(eventually([&] { return !a->walArchive->isRunning(); }));
  EXPECT_EQ(arch.drops.load(), 1);
  EXPECT_FALSE(buildHeartbeatRequest(*a).wal_archive_enabled) << "switched off on the console";
  // Answers without an instruction, or without any configuration, change
  // nothing of it.
  apply(*a, R"({"config":{"parallel_jobs":2}})");
  apply(*a, R"({"job_controls":{}})");
  EXPECT_FALSE(a->walArchive->isRunning());
  EXPECT_FALSE(buildHeartbeatRequest(*a).wal_archive_enabled);

  // Switched on again: the pinned database runs.
  apply(*a, R"({"config":{"wal_archive":true}})");
  EXPECT_TRUE(a->walArchive->isRunning());
  EXPECT_EQ(a->walArchive->databaseID(), "pg-pinned");
  EXPECT_TRUE(buildHeartbeatRequest(*a).wal_archive_enabled);

  // Switched on without a target to archive: the option's report again,
  // with the reason beside it.
  auto unpinned = testAgent("http://127.0.0.1:1");
  unpinned->cfg.WALArchive = true;
  Archivers arch2(*unpinned);
  // Off first, then on: this shows that the console's "off" hides the option in the report and
  // that a later "on" lifts it again, even though no archiver can start without a target.
  apply(*unpinned, R"({"config":{"wal_archive":false}})");
  EXPECT_FALSE(buildHeartbeatRequest(*unpinned).wal_archive_enabled);
  apply(*unpinned, R"({"config":{"wal_archive":true}})");
  const auto req = buildHeartbeatRequest(*unpinned);
  EXPECT_TRUE(req.wal_archive_enabled);
  EXPECT_EQ(req.wal_archive_error, "PITR deaktiviert: keine Ziel-DB");
}

// The answer names a PostgreSQL target, but without such a server it is not an error that nothing
// archives it, so the report must stay empty and not give a reason.
TEST(ApplyHeartbeatConfig, WithoutAPostgreSQLServerOnlyTheBinlogArchiverStarts) {
  auto a = testAgent("http://127.0.0.1:1");
  a->postgresServerConfigured = false;
  Archivers arch(*a);
  apply(*a, R"({"config":{"wal_archive":true,"pitr_targets":{"postgresql":"pg-1","mysql":"my-1"}}})");
  EXPECT_FALSE(a->walArchive->isRunning());
  EXPECT_EQ(buildHeartbeatRequest(*a).wal_archive_error, "");
  EXPECT_TRUE(a->mysqlBinlog->isRunning());
}

TEST(ApplyHeartbeatConfig, TheBinlogArchiverFollowsOnlyTheMySQLTargetOfAConfiguredServer) {
  // The pinned database-id is a PostgreSQL database: binlogs never go to it.
  auto pinned = testAgent("http://127.0.0.1:1");
  pinned->cfg.DatabaseID = "pg-pinned";
  Archivers arch(*pinned);
  // No targets are sent, so WAL archiving falls back to the pinned database while the binlog
  // archiver has nothing to fall back to and reports that.
  apply(*pinned, R"({"config":{"wal_archive":true}})");
  EXPECT_EQ(pinned->walArchive->databaseID(), "pg-pinned");
  EXPECT_FALSE(pinned->mysqlBinlog->isRunning());
  EXPECT_EQ(buildHeartbeatRequest(*pinned).mysql_binlog_archive_error, "PITR deaktiviert: keine Ziel-DB");

  // A host without a MySQL-family server starts nothing and reports nothing.
  auto none = testAgent("http://127.0.0.1:1");
  none->mysqlServerConfigured = false;
  Archivers arch2(*none);
  apply(*none, R"({"config":{"wal_archive":true,"pitr_targets":{"postgresql":"pg-1","mysql":"my-1"}}})");
  EXPECT_TRUE(none->walArchive->isRunning());
  EXPECT_FALSE(none->mysqlBinlog->isRunning());
  EXPECT_EQ(buildHeartbeatRequest(*none).mysql_binlog_archive_error, "");
}

TEST(ApplyHeartbeatConfig, ArchiversFollowTheirTargets) {
  auto a = testAgent("http://127.0.0.1:1");
  Archivers arch(*a);
  apply(*a, R"({"config":{"wal_archive":true,"pitr_targets":{"postgresql":"pg-1","mysql":"my-1"}}})");
  ASSERT_TRUE(a->walArchive->isRunning() && a->mysqlBinlog->isRunning());

  // The answer has no wal_archive switch, yet running archivers must move to the new targets.
  apply(*a, R"({"config":{"pitr_targets":{"postgresql":"pg-2","mysql":"my-2"}}})");
  // Both conditions are needed: during the move the supervisor may already name the new database
  // while its archiver is not running, or still be running for the old one.
  EXPECT_TRUE(eventually([&] { return a->walArchive->isRunning() && a->walArchive->databaseID() == "pg-2"; }));
  EXPECT_TRUE(eventually([&] { return a->mysqlBinlog->isRunning() && a->mysqlBinlog->databaseID() == "my-2"; }));

  base::testing::LogCapture logs;
  // Without a target the binlog archiver stops; WAL archiving goes on for
  // its database until the toggle says otherwise.
  apply(*a, R"({"job_controls":{}})");
  EXPECT_TRUE(eventually([&] { return !a->mysqlBinlog->isRunning(); }));
  EXPECT_EQ(a->mysqlBinlog->lastError(), "PITR deaktiviert: keine Ziel-DB");
  EXPECT_TRUE(a->walArchive->isRunning());
  EXPECT_EQ(a->walArchive->databaseID(), "pg-2");
  EXPECT_EQ(linesContaining(logs, "mysql-binlog-archive:"),
            std::vector<std::string>{"mysql-binlog-archive: PITR target cleared, stopping archiver"});
}

// The cached target is dropped only when both sides name a revision and the two differ. An answer
// without one, or a target cached without one, gives nothing to compare, so the cache stays.
TEST(ApplyHeartbeatConfig, ARevisionChangeDropsTheCachedTarget) {
  struct Case {
    const char* what;
    std::optional<std::string> cached;  // none: no cached target
    const char* answer;
    bool dropped;
  } cases[] = {
      {"changed", "r1", R"({"target_revision":"r2"})", true},
      {"same", "r1", R"({"target_revision":"r1"})", false},
      {"none sent", "r1", R"({})", false},
      {"cached without revision", "", R"({"target_revision":"r2"})", false},
      {"nothing cached", std::nullopt, R"({"target_revision":"r2"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = testAgent("http://127.0.0.1:1");
    if (c.cached) {
      auto t = std::make_shared<cachedTarget>();
      t->revision = *c.cached;
      a->cachedStorageTarget = t;
    }
    base::testing::LogCapture logs;
    apply(*a, c.answer);
    // The pointer is null in two cases: the target was dropped, or there was none to begin with.
    // The log line below tells them apart.
    EXPECT_EQ(a->cachedStorageTarget == nullptr, c.dropped || !c.cached);
    EXPECT_EQ(linesContaining(logs, "storage target:").size(), c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_EQ(linesContaining(logs, "storage target:")[0],
                "storage target: revision changed (r1 -> r2), invalidating cached target");
    }
  }
}

// Covers both edges: 60 s is kept, 5 min is cut to 60 s, and zero or a negative interval also
// gives 60 s, so the companion does not beat without a pause.
TEST(LongJobHeartbeat, PeriodIsTheIntervalUpToAMinute) {
  EXPECT_EQ(longJobHeartbeatPeriod(base::seconds(20)), base::seconds(20));
  EXPECT_EQ(longJobHeartbeatPeriod(base::seconds(60)), base::seconds(60));
  EXPECT_EQ(longJobHeartbeatPeriod(base::kMinute * 5), base::seconds(60));
  EXPECT_EQ(longJobHeartbeatPeriod(Duration::zero()), base::seconds(60));
  EXPECT_EQ(longJobHeartbeatPeriod(-base::seconds(1)), base::seconds(60));
}

TEST(LongJobHeartbeat, BeatsUntilTheJobEndsAndSurvivesFailures) {
  ScriptedConsole console({{500, "down"}, {200, R"({"config":{}})"}});
  auto a = testAgent(console.url());
  a->cfg.HeartbeatInterval = base::milliseconds(10);
  base::testing::LogCapture logs;
  auto [ctx, cancel] = Context::background().with_cancel();
  // The context is copied into the lambda, so the thread holds its own; the agent is used by
  // reference and has to outlive the join below.
  std::thread companion([&, ctx = ctx] { keepHeartbeatDuringLongJob(*a, ctx, "backup-cycle"); });
  // The first beat fails with 500, so reaching three requests proves that the companion went on
  // after it.
  EXPECT_TRUE(eventually([&] { return console.count() >= 3; }));
  // Cancelling has to come before join(): the companion's loop ends only with its context, and
  // join() would otherwise wait for ever.
  cancel();
  companion.join();
  EXPECT_EQ(linesContaining(logs, "warning:").at(0),
            "warning: backup-cycle heartbeat failed: request /api/v1/agent/heartbeat: HTTP 500");
}

TEST(LongJobHeartbeat, CompanionsEndWithTheirHandle) {
  ScriptedConsole console;
  auto a = testAgent(console.url());
  a->cfg.HeartbeatInterval = base::milliseconds(10);
  // The background context does not end, so destroying the handle is the only thing here that can
  // stop the companions.
  auto companions = startLongJobCompanions(*a, Context::background(), "pitr-basebackup");
  EXPECT_TRUE(eventually([&] { return console.count() >= 1; }));
  companions.reset();
  // Counted after reset() has waited for the tasks. One more is allowed for a request that was
  // abandoned in flight and reaches the console late; a companion still alive would add about five
  // in the 50 ms, at one each 10 ms.
  const size_t after = console.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(console.count(), after + 1) << "a companion outlived its handle";
}

// resumeAgent() returns nothing, so the log is the only sign of how it went. The failed call is
// not retried: two calls make exactly two requests.
TEST(ResumeAgent, PostsAndLogsTheOutcome) {
  ScriptedConsole console({{200, R"({"updated":2})"}, {500, "no"}});
  auto a = testAgent(console.url());
  base::testing::LogCapture logs;
  resumeAgent(*a);
  resumeAgent(*a);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "agent resumed: all databases set to active lifecycle",
                              "warning: could not resume agent databases: request /api/v1/agent/resume: HTTP 500",
                          }));
  const auto got = console.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/v1/agent/resume");
  EXPECT_EQ(got[0].body, "{}");
}

}  // namespace
}  // namespace pellomar::agent::link
