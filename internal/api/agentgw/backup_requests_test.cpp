// On-demand backup requests through the gateway's real route table: what a
// claim hands out and to whom, and the agent's report of the outcome.
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/text/time.hpp"
#include "internal/wire/backup_request.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::errorAnswer;

// Plays two enrolled agents, m1 with `key` and m2 with `otherKey`, against the claim and complete
// routes and checks both the answers and the rows left behind. Requests are inserted straight into
// backup_requests, a claim moves one from pending to claimed, and a completion by the claiming
// agent makes it completed or failed. A test must create its database before calling pending(),
// because the insert copies the tenant from the databases row. Comparing state() after a refused
// call shows that the refusal changed nothing.
class BackupRequests : public testing::BackupRoadTest {
 protected:
  // `headers` matters for the storage hint: X-Agent-Hostname tells the route whether the agent
  // shares the console's host.
  Answer claim(const std::string& agentKey, std::map<std::string, std::string> headers = {}) {
    return agentCall("POST", std::string(wire::kAgentBackupRequestClaimPath), "{}", agentKey, std::move(headers));
  }
  Answer completeRequest(const std::string& request, const std::string& body, const std::string& agentKey) {
    return agentCall("POST", wire::agentBackupRequestCompletePath(request), body, agentKey);
  }
  // A pending request of `name`, `age` old; its id.
  std::string pending(const std::string& name, int ageSeconds = 0) {
    // Selecting from databases means an unknown name inserts no row and yields no id. The age
    // counts back from the database server's now(), not from the fixture's fake clock, so 300
    // sorts ahead of 200.
    return value<std::string>(
        "INSERT INTO backup_requests (tenant_id, database_name, requested_at) "
        "SELECT tenant_id, $1, now() - make_interval(secs => " +
            std::to_string(ageSeconds) + ") FROM databases WHERE name = $1 RETURNING request_id::text",
        name);
  }
  std::string state(const std::string& request) {
    // concat_ws drops NULL arguments but keeps empty strings, so a NULL success is spelled out as
    // 'null' to hold its place. An untouched request reads "pending||null|": empty claimed_by, no
    // outcome, empty error.
    return value<std::string>(
        "SELECT concat_ws('|', status, claimed_by, coalesce(success::text, 'null'), error) FROM backup_requests "
        "WHERE request_id = $1::uuid",
        request);
  }
  // These refusals carry a JSON body under a text/plain type, so both are checked. The body is
  // compared whole, including the newline errorAnswer() appends.
  void expectPlainError(const Answer& a, int status, const std::string& message) {
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, errorAnswer(message));
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
  }
};

TEST_F(BackupRequests, AClaimHandsTheOldestRequestTheAgentMayServe) {
  const Answer none = claim(key);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");

  database("theirs", agent("m2"));
  database("shared", "");
  database("mine", agent("m1"));
  // The ages set the order: theirs (300 s) is the oldest, yet m1 must get shared (200 s) and then
  // mine (100 s), because ownership filters before age decides.
  const std::string theirs = pending("theirs", 300);
  const std::string shared = pending("shared", 200);
  const std::string mine = pending("mine", 100);
  // A name without a database row is never handed out.
  ASSERT_TRUE(
      pool()
          .exec_params(ctx(), "INSERT INTO backup_requests (tenant_id, database_name) VALUES ($1, 'gone')", tenant)
          .ok());

  const Answer first = claim(key);
  ASSERT_EQ(first.status, 200) << first.body;
  auto c = wire::parseBackupRequestClaim(first.body);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->request_id, shared);
  EXPECT_EQ(c->database_name, "shared");
  EXPECT_TRUE(platform::text::parse_rfc3339(c->claimed_at).ok()) << c->claimed_at;
  EXPECT_EQ(state(shared), "claimed|" + agent("m1") + "|null|");
  EXPECT_EQ(state(theirs), "pending||null|");

  const Answer second = claim(key);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(wire::parseBackupRequestClaim(second.body)->request_id, mine);
  // The requests for "theirs" and "gone" are still waiting here, so this 204 means nothing m1 may
  // serve, not an empty table.
  EXPECT_EQ(claim(key).status, 204);
  EXPECT_EQ(state(theirs), "pending||null|");
  EXPECT_EQ(wire::parseBackupRequestClaim(claim(otherKey).body)->request_id, theirs);
}

TEST_F(BackupRequests, TheClaimCarriesTheJobControlsAndADirectoryHint) {
  database("app", "");
  const std::map<std::string, std::string> onHost = {{"X-Agent-Hostname", consoleHostUpper()}};
  // The hint starts with its own comma, so it can be appended directly to the controls; an empty
  // string in a case then means the member is absent altogether.
  const std::string hint =
      R"(,"storage_target":{"kind":"local","path":")" + target.path() + R"(","prefix":")" + tenant.str() + R"(/"})";
  std::string mountedHint = hint;
  // The kind precedes the path in the text, so find() meets the kind's "local" first even if the
  // scratch path contains that word.
  mountedHint.replace(mountedHint.find("local"), 5, "mounted");
  auto mounted = [&] {
    ASSERT_TRUE(
        pool().exec_params(ctx(), "UPDATE storage_targets SET kind = 'mounted' WHERE tenant_id = $1", tenant).ok());
  };
  test::S3StandIn s3;
  struct Case {
    const char* what;
    std::string control;  // "cancel|paused|priority"; empty: no row
    std::function<void()> arrange;
    // Runs after the target is reset and before the request is inserted.
    std::map<std::string, std::string> headers;
    std::string controls;  // the answer's cancel, paused and priority
    std::string target;    // the answer's storage_target member, if any
  } cases[] = {
      {"no controls, agent on the console's host", "", [] {}, onHost,
       R"("cancel":false,"paused":false,"priority":"normal")", hint},
      {"cancel with a priority", "true|false|high", [] {}, {}, R"("cancel":true,"paused":false,"priority":"high")", ""},
      {"paused, an empty priority",
       "false|true|",
       [] {},
       {},
       R"("cancel":false,"paused":true,"priority":"normal")",
       ""},
      {"a target that encrypts at rest", "",
       [&] { ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, true).ok()); }, onHost,
       R"("cancel":false,"paused":false,"priority":"normal")", ""},
      {"an S3 target", "", [&] { useS3(s3); }, onHost, R"("cancel":false,"paused":false,"priority":"normal")", ""},
      // A mounted directory is the agent's to write only where the mount is
      // the console's own.
      {"a mounted target, agent on the console's host", "", mounted, onHost,
       R"("cancel":false,"paused":false,"priority":"normal")", mountedHint},
      {"a mounted target, agent elsewhere",
       "",
       mounted,
       {{"X-Agent-Hostname", "elsewhere"}},
       R"("cancel":false,"paused":false,"priority":"normal")",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases leave the target encrypting, on S3 or mounted. Each round therefore returns to
    // a plain local directory first, and arrange() must come after this reset.
    auto saved = core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", target.path());
    ASSERT_TRUE(saved.ok() && saved->Target);
    ASSERT_TRUE(core().svc().storageTargets().SetStorageTargetKMS(ctx(), tenant, false).ok());
    c.arrange();
    const std::string request = pending("app");
    if (!c.control.empty()) {
      // string_to_array splits the control into its three columns: "false|true|" gives false, true
      // and an empty priority, which the claim answers as "normal".
      ASSERT_TRUE(pool()
                      .exec_params(ctx(),
                                   "INSERT INTO job_control (tenant_id, job_type, job_id, cancel, paused, priority) "
                                   "SELECT $1, 'Backup-Now', $2::uuid, p[1]::boolean, p[2]::boolean, p[3] "
                                   "FROM (SELECT string_to_array($3, '|') AS p) x",
                                   tenant, request, c.control)
                      .ok());
    }
    const Answer a = claim(key, c.headers);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    const std::string claimedAt = wire::parseBackupRequestClaim(a.body)->claimed_at;
    // The whole body is compared, so member order and the final newline count too. Only
    // claimed_at, set during the claim, is taken from the answer itself.
    EXPECT_EQ(a.body, R"({"request_id":")" + request + R"(","database_name":"app","claimed_at":")" + claimedAt + "\"," +
                          c.controls + c.target + "}\n");
    ASSERT_EQ(completeRequest(request, R"({"success":true,"error":""})", key).status, 200);
  }
}

TEST_F(BackupRequests, OnlyActiveAgentsClaim) {
  database("app", "");
  const std::string request = pending("app");
  ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), agent("m1"), "paused", tenant).ok());
  // The agent's state is checked before anything is taken: the request stays pending. A missing
  // key is a different refusal, 401.
  expectPlainError(claim(key), 403, "agent not active");
  EXPECT_EQ(state(request), "pending||null|");
  EXPECT_EQ(claim("").status, 401);
}

TEST_F(BackupRequests, AFailedLookupOfTheAgentIsAnOutageNotAnUnknownAgent) {
  database("app", "");
  const std::string request = pending("app");
  // One request is claimed and another left pending, so that during the outage both the completion
  // and the claim have a row they could change.
  ASSERT_EQ(claim(key).status, 200);
  const std::string next = pending("app");
  // The keys still resolve; only the agent's own row cannot be read.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE agents RENAME COLUMN health TO health_away").ok());
  // Both calls must fall between the two renames; their answers are kept and judged once the
  // column is back.
  const Answer claimed = claim(key);
  const Answer completed = completeRequest(request, R"({"success":true})", key);
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE agents RENAME COLUMN health_away TO health").ok());
  // A 401 would tell the agent its identity is gone; this is the console's
  // fault, and the agent asks again.
  expectPlainError(claimed, 503, "agent lookup unavailable");
  expectPlainError(completed, 503, "agent lookup unavailable");
  EXPECT_EQ(state(request), "claimed|" + agent("m1") + "|null|");
  EXPECT_EQ(state(next), "pending||null|");
}

TEST_F(BackupRequests, TwoAgentsClaimingOneRequestAtOnceGetItOnce) {
  // Without an agent of its own the database may be served by either key, which is what makes the
  // two claims compete.
  database("app", "");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string request = pending("app");
    Answer answers[2];
    // Each thread writes only its own element, and the join comes before either is read.
    std::thread other([&] { answers[1] = claim(otherKey); });
    answers[0] = claim(key);
    other.join();
    // Whichever came first took it; the other found nothing left.
    const int taken = (answers[0].status == 200) + (answers[1].status == 200);
    EXPECT_EQ(taken, 1) << answers[0].status << " " << answers[1].status;
    // Counting the 204s separately catches a loser that got an error: 200 with 500 would pass the
    // check above but not this one.
    EXPECT_EQ((answers[0].status == 204) + (answers[1].status == 204), 1);
    EXPECT_EQ(value<std::string>("SELECT status FROM backup_requests WHERE request_id = $1::uuid", request), "claimed");
    // Leaves the next round a single row to race for.
    ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM backup_requests WHERE tenant_id = $1", tenant).ok());
  }
}

TEST_F(BackupRequests, TheAgentReportsTheOutcomeOnce) {
  database("app", "");
  const std::string request = pending("app");
  ASSERT_EQ(claim(key).status, 200);
  // This control row is here to be removed: the count further down expects none once the outcome
  // is recorded.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO job_control (tenant_id, job_type, job_id, paused) "
                               "VALUES ($1, 'Backup-Now', $2::uuid, true)",
                               tenant, request)
                  .ok());

  // The path is checked before the body, the body before the agent.
  expectPlainError(completeRequest("not-a-uuid", "garbage", key), 400, "invalid request ID");
  expectPlainError(completeRequest(request, "garbage", key), 400, "invalid JSON body");
  expectPlainError(completeRequest(request, R"({"success":"no"})", key), 400, "invalid JSON body");
  // m2 is enrolled and its body is valid, so only the claim's ownership refuses it. The answer
  // does not tell a foreign request from an unknown one.
  expectPlainError(completeRequest(request, R"({"success":true})", otherKey), 404,
                   "backup request not found or not claimed by this agent");
  EXPECT_EQ(state(request), "claimed|" + agent("m1") + "|null|");

  // The second pass repeats a delivered report, as an agent does that missed the answer; it gets
  // the same 200 and the recorded outcome stands.
  for (int time = 0; time < 2; ++time) {
    const Answer a = completeRequest(request, R"({"success":false,"error":"backup failed"})", key);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"status\":\"completed\"}\n");
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  }
  EXPECT_EQ(state(request), "failed|" + agent("m1") + "|false|backup failed");
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM job_control WHERE job_id = $1::uuid", request), 0);

  // A paused agent still reports what it did; a request it never claimed
  // is not its to report.
  const std::string later = pending("app");
  // Claimed before the pause, since a paused agent is refused new claims. `waiting` is inserted
  // only afterwards, so this claim cannot have taken it.
  ASSERT_EQ(claim(key).status, 200);
  const std::string waiting = pending("app");
  ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), agent("m1"), "paused", tenant).ok());
  ASSERT_EQ(completeRequest(later, R"({"success":true})", key).status, 200);
  EXPECT_EQ(state(later), "completed|" + agent("m1") + "|true|");
  expectPlainError(completeRequest(waiting, R"({"success":true})", key), 404,
                   "backup request not found or not claimed by this agent");
  EXPECT_EQ(state(waiting), "pending||null|");
}

}  // namespace
}  // namespace pellomar::api
