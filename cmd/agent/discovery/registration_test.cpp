/*
 * Exercises database registration, the console's list, the merge log line and the base backup
 * pollers. The HTTP tests script a local console's answers, point a test agent at its URL, make
 * one call and check the result or the request that arrived. The merge test reads captured log
 * lines instead. The poller tests hand in runners that execute on other threads, so they meet the
 * test body through latches and atomics, and whatever the runners capture has to outlive them.
 */
#include "cmd/agent/discovery/registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "cmd/agent/discovery/basebackup_polls.hpp"
#include "cmd/agent/discovery/discovery_testing.hpp"
#include "cmd/agent/link/console_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::agent::discovery {
namespace {

using link::testing::Answer;
using link::testing::ScriptedConsole;
using link::testing::testAgent;
using platform::base::testing::LogCapture;
using ::testing::Contains;
using testing::db;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The wording must match with or without "active", but "another agent" does not count. The
// different-engine refusal also contains "different" and must stay false: a true here makes
// registration report the database as not owned, and the caller then drops it.
TEST(IsAssignedToDifferentAgentMessage, Table) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"error":"database is assigned to a different agent"})", true},
      {R"({"error":"database is assigned to a different active agent"})", true},
      {"assigned to a different agent", true},
      {R"({"error":"database already registered with a different engine"})", false},
      {"assigned to another agent", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isAssignedToDifferentAgentMessage(text), want) << text;
}

// Pins how the answer becomes an outcome. Two cases share status 409 and differ only in the body,
// so the text decides ownership, not the status alone.
TEST(RegisterDatabase, Outcomes) {
  struct Case {
    std::string name;
    Answer answer;
    bool owned;
    std::string error;  // empty: success
  };
  // The mixed-case 403 body only matches if it is lower-cased first. The 409 for another engine
  // arrives with a leading space and a trailing newline, while the expected error has neither, so
  // the console's words are trimmed. For 410 and 500 the body is left out of the error.
  const Case cases[] = {
      {"accepted", {201, R"({"id":"x"})", {}}, true, ""},
      {"another agent's (409)",
       {409, R"({"error":"database is assigned to a different active agent"})", {}},
       false,
       ""},
      {"another agent's (403, any case)",
       {403, R"({"error":"Database is Assigned to a Different Agent"})", {}},
       false,
       ""},
      {"another engine",
       {409, " {\"error\":\"database already registered with a different engine\"}\n", {}},
       true,
       R"(register a b'c: HTTP 409: {"error":"database already registered with a different engine"})"},
      {"tombstoned", {410, R"({"error":"database deleted"})", {}}, true, "register a b'c: HTTP 410"},
      {"server error", {500, "boom", {}}, true, "register a b'c: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console({c.answer});
    auto a = testAgent(console.url());
    registerOutcome r = registerDatabase(*a, "a b'c", "postgres", 3, false);
    EXPECT_EQ(r.owned, c.owned);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error() and needs a failed status.
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message(), c.error);
    }
  }
}

// Compares the exact JSON body, so key order matters too. The engine is sent as given, even with
// its trailing space, yet "PostgreSQL " still counts as PostgreSQL for WAL archiving, while
// mariadb gets false although archiving was asked for. With no backup hour the body has no key for
// it.
TEST(RegisterDatabase, RequestAndTransportFailure) {
  struct Case {
    std::string engine;
    bool walArchive;
    std::string body;
  };
  const Case cases[] = {
      {"postgres", false, R"({"name":"x=y \"q\"","engine":"postgres","wal_archive_enabled":false})"},
      {"PostgreSQL ", true, R"({"name":"x=y \"q\"","engine":"PostgreSQL ","wal_archive_enabled":true})"},
      {"mariadb", true, R"({"name":"x=y \"q\"","engine":"mariadb","wal_archive_enabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    ScriptedConsole console;
    auto a = testAgent(console.url());
    EXPECT_TRUE(registerDatabase(*a, "x=y \"q\"", c.engine, std::nullopt, c.walArchive).status.ok());
    auto got = console.received();
    // Guards got[0] below and also shows that one call sends exactly one request.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/api/v1/agent/databases");
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(got[0].headers.get("X-API-Key"), "install-key");
    EXPECT_EQ(got[0].headers.get("X-Agent-Machine-ID"), "m-1");
  }

  // Nobody listening: an error, and the database stays the agent's.
  std::string deadURL;
  { deadURL = ScriptedConsole().url(); }
  // The console that supplied deadURL was a temporary, destroyed at the end of that statement, so
  // this request fails in transport without an HTTP status.
  auto a = testAgent(deadURL);
  registerOutcome r = registerDatabase(*a, "app", "postgres", std::nullopt, false);
  EXPECT_TRUE(r.owned);
  ASSERT_FALSE(r.status.ok());
  EXPECT_THAT(r.status.error().message(), StartsWith("register app: "));
}

TEST(DiscoverFromCloud, ListAndFailures) {
  {
    // Four entries go in and three come out: template1 is filtered away. A null hour equals a
    // missing one, unknown keys are ignored, and a paused, inactive database is still listed.
    ScriptedConsole console({{200,
                              R"([{"name":"app","engine":"postgresql","backup_schedule_hour":3},
                                  {"name":"template1","engine":"postgres"},
                                  {"name":"shop","engine":"mariadb","backup_schedule_hour":null},
                                  {"id":"5b0f6c1e-8f3a-4d2b-9c1d-2a7e4b6f8a90","name":"extra","engine":"mysql","lifecycle_status":"paused","is_active":false,"other":1}])",
                              {}}});
    auto a = testAgent(console.url());
    auto list = discoverFromCloud(*a);
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_THAT(*list, ElementsAre(db("app", "postgresql", 3), db("shop", "mariadb"), db("extra", "mysql")));
    auto got = console.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].path, "/api/v1/agent/databases");
    EXPECT_EQ(got[0].headers.get("X-API-Key"), "install-key");
  }
  struct Case {
    std::string name;
    Answer answer;
    std::string error;
  };
  // The 500 case carries a valid empty list, so the status must be judged before the body. One bad
  // entry fails the whole list instead of being skipped. The hour 99999999999 does not fit a
  // 32-bit int and must be an error, not a truncated number.
  const Case cases[] = {
      {"error status", {500, "[]", {}}, "cloud discover: HTTP 500"},
      {"not found", {404, "", {}}, "cloud discover: HTTP 404"},
      {"not JSON", {200, "<html>", {}}, "cloud discover: decode: "},
      {"not a list", {200, R"({"databases":[]})", {}}, "cloud discover: decode: "},
      {"an entry of the wrong type", {200, R"([{"name":1}])", {}}, "cloud discover: decode: "},
      {"an id that is no UUID", {200, R"([{"id":"7","name":"a","engine":"mysql"}])", {}}, "cloud discover: decode: "},
      {"an hour beyond any int",
       {200, R"([{"name":"a","backup_schedule_hour":99999999999}])", {}},
       "cloud discover: decode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConsole console({c.answer});
    auto a = testAgent(console.url());
    auto list = discoverFromCloud(*a);
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error().message(), StartsWith(c.error));
  }
  std::string deadURL;
  { deadURL = ScriptedConsole().url(); }
  auto a = testAgent(deadURL);
  auto list = discoverFromCloud(*a);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().message(), StartsWith("cloud discover: "));
}

TEST(MergeDatabases, LogsWhatTheConsoleAdded) {
  {
    LogCapture logs;
    // "app" is on both sides: it keeps the agent's engine spelling and takes the console's hour 2.
    // Only "shop" is new, hence +1 in the log.
    auto merged = mergeDatabases({db("app", "postgres")}, {db("app", "postgresql", 2), db("shop", "mariadb")});
    EXPECT_THAT(merged, ElementsAre(db("app", "postgres", 2), db("shop", "mariadb")));
    EXPECT_THAT(logs.lines(), ElementsAre("re-discovery: +1 database(s) from cloud"));
  }
  // Filling in the hour of a known database adds nothing to the list, so nothing is logged.
  LogCapture logs;
  (void)mergeDatabases({db("app", "postgres")}, {db("app", "postgresql", 2)});
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// The answer is false only when no MySQL variable is set and the list is non-empty with PostgreSQL
// engines alone. An empty list or an unknown engine gives true.
TEST(ShouldPollMySQLPITR, Table) {
  auto env = [](bool mysql) {
    // Captures mysql by value because the returned lambda outlives the outer call.
    return [mysql](const char* n) -> std::optional<std::string> {
      if (mysql && std::string(n) == "MYSQL_SOCKET") return "/run/mysqld/mysqld.sock";
      return std::nullopt;
    };
  };
  struct Case {
    std::string name;
    bool mysqlVars;
    DatabaseList list;
    bool want;
  };
  const Case cases[] = {
      {"only PostgreSQL, no MySQL variables", false, {db("a", "postgres"), db("b", "PostgreSQL")}, false},
      {"MySQL variables set", true, {db("a", "postgres")}, true},
      {"an empty list", false, {}, true},
      {"a MariaDB database", false, {db("a", "postgres"), db("b", "mariadb")}, true},
      {"an unknown engine", false, {db("a", "oracle")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldPollMySQLPITR(env(c.mysqlVars), c.list), c.want) << c.name;
}

TEST(PollPendingBasebackups, StartsTheRunnersOnThreadsOfTheirOwn) {
  // Shared with the runners' threads, which outlive this call.
  struct Seen {
    std::latch both{2};
    std::atomic<int> postgresRuns{0}, mysqlRuns{0};
  };
  auto seen = std::make_shared<Seen>();
  const auto noVars = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  pollPendingBasebackups(
      Context::background(), noVars, {db("shop", "mariadb")},
      [seen](const Context&) {
        // Counted before the latch is released, so the checks after wait() see both increments.
        ++seen->postgresRuns;
        seen->both.count_down();
      },
      [seen](const Context&) {
        ++seen->mysqlRuns;
        seen->both.count_down();
      });
  // Blocks until each runner has reported once; a runner that never started would hang the test
  // here.
  seen->both.wait();
  EXPECT_EQ(seen->postgresRuns.load(), 1);
  EXPECT_EQ(seen->mysqlRuns.load(), 1);
}

TEST(PollPendingBasebackups, ShutdownWaitsForRunnersCutShortByTheContext) {
  // Each runner reports only after its context ended, as a base backup
  // stopped by SIGTERM queues its report; the wait must outlast both.
  auto [ctx, cancel] = Context::background().with_cancel();
  // Makes sure both runners are inside their loop's reach before the cancel, so the context really
  // ends while they run.
  std::latch started{2};
  std::atomic<int> reported{0};
  // Captures locals by reference, which holds only because waitForBasebackupPolls() returns after
  // both runners have finished with them.
  const auto runner = [&](const Context& c) {
    started.count_down();
    while (!c.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Delays the report well past the cancel, so a wait that returned too early would find fewer
    // than 2 reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++reported;
  };
  const auto noVars = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  pollPendingBasebackups(ctx, noVars, {db("shop", "mariadb")}, runner, runner);
  started.wait();
  cancel.cancel();
  waitForBasebackupPolls();
  EXPECT_EQ(reported.load(), 2);
}

}  // namespace
}  // namespace pellomar::agent::discovery
