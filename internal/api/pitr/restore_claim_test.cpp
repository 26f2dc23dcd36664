// The agents' restore claims and reports through the real routes and the
// agent-key guard.
#include <gtest/gtest.h>

#include "internal/api/pitr/restore_testing.hpp"
#include "internal/authifadapter/job_control_store.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::errorAnswer;
using namespace std::chrono_literals;

TEST(RestoreOutcome, StatusFirstThenTheFlag) {
  struct Case {
    std::string status;
    bool success;
    std::string_view want;
  };
  const Case cases[] = {
      {"success", false, "success"}, {"SUCCESS", false, "success"}, {"", true, "success"},
      {"", false, "failed"},         {"failed", true, "failed"},    {"done", true, "failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(decideRestoreOutcome(c.status, c.success), c.want) << c.status << c.success;
}

class RestoreClaimTest : public testing::PITRRestoreTest {
 protected:
  // A pending restore of `db` to `target` from base backup `bb`; its id.
  std::string queue(const UUID& db, TimePoint target, std::optional<UUID> bb) {
    pitr::Job j;
    j.TenantID = tenant;
    j.DatabaseID = db;
    j.DatabaseName = "pg";
    j.TargetTime = target;
    j.LSNStart = "0/2000000";
    j.LSNEnd = "0/2FFFFFF";
    j.WALSegment = "000000010000000000000002";
    j.DryRun = false;
    j.Status = "pending";
    j.BasebackupID = bb;
    auto made = pitr::NewStore(pool()).CreateJob(ctx(), j);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? made->ID.str() : "";
  }
  Answer claim(const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/restores/claim", "{}", agentKey);
  }
  Answer report(const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/restores/complete", body, agentKey);
  }
};

TEST_F(RestoreClaimTest, ClaimHandsOutTheCheckedBasebackup) {
  const Answer none = claim(key);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  // A newer base backup before the target is not the one the request
  // proved: the stored one is handed out.
  basebackup(dbID, 0x2000028, 0x2000138, kT0 + std::chrono::seconds(12));
  const TimePoint target = kT0 + std::chrono::seconds(15) + std::chrono::milliseconds(900);
  const std::string job = queue(dbID, target, basebackupID);
  // Another agent of the tenant may not take a job of m1's database.
  EXPECT_EQ(claim(otherKey).status, 204);
  const Answer a = claim(key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.body, R"({"allow_existing_pgdata":false,"auto_start":false,"basebackup_download_url":)"
                    R"("/api/v1/agent/pitr/basebackups/)" +
                        basebackupID.str() + R"(/download","basebackup_engine":"native","basebackup_job_id":")" +
                        basebackupID.str() + R"(","basebackup_lsn_end":"0/01000138","database_id":")" + dbID.str() +
                        R"(","database_name":"pg","dry_run":false,"job_id":")" + job +
                        R"(","lsn_end":"0/2FFFFFF","lsn_start":"0/2000000","monitor_progress":true,)"
                        R"("recovery_target_action":"promote","recovery_target_time":"2024-10-04T10:00:15.9Z",)"
                        R"("wal_segment":"000000010000000000000002"})"
                        "\n");
  EXPECT_EQ(jobRow(job), "running|");
  EXPECT_EQ(claim(key).status, 204);
}

// The answer to a claim lost on the way leaves the restore running under
// an agent that never heard of it: asked again with the same token, the
// agent gets that restore back, and only that one; another token, or an
// older agent's claim without one, gets the next restore as before, and no
// other agent gets it.
TEST_F(RestoreClaimTest, AClaimAskedAgainWithItsTokenGetsTheRestoreWhoseAnswerWasLost) {
  const TimePoint target = kT0 + std::chrono::seconds(15);
  const std::string lost = queue(dbID, target, basebackupID);
  const UUID theirs = database("theirs", agent("m2"));
  const std::string forM2 = queue(theirs, target, basebackup(theirs, 0x1000028, 0x1000138, kT0));
  const UUID orders = database("orders", agent("m1"));
  const std::string later = queue(orders, target, basebackup(orders, 0x1000028, 0x1000138, kT0));
  const auto claimWith = [&](const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/restores/claim", body, agentKey);
  };
  const std::string t1 = R"({"claim_token":"t1"})";
  const Answer first = claimWith(t1, key);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json(first).value("job_id", ""), lost) << first.body;
  const Answer other = claimWith(t1, otherKey);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(json(other).value("job_id", ""), forM2) << "another agent's claim takes the next restore";
  const Answer again = claimWith(t1, key);
  ASSERT_EQ(again.status, 200) << "the restore whose answer was lost is handed out again";
  EXPECT_EQ(again.body, first.body);
  const Answer older = claim(key);
  ASSERT_EQ(older.status, 200) << older.body;
  EXPECT_EQ(json(older).value("job_id", ""), later) << "a claim without a token takes the next restore";
  EXPECT_EQ(claimWith(R"({"claim_token":"t2"})", key).status, 204) << "a new token takes nothing handed out";
  EXPECT_EQ(value<std::string>("SELECT status || '|' || claimed_by FROM pitr_jobs WHERE id = $1::uuid", lost),
            "running|" + agent("m1"));
  // Settled: once the restore ended, the token hands out nothing.
  ASSERT_EQ(report(R"({"job_id":")" + lost + R"(","status":"success"})", key).status, 200);
  EXPECT_EQ(claimWith(t1, key).status, 204);
  // Bodies an older agent sends, and ones that are no request.
  for (const char* body : {"", "{}"}) EXPECT_EQ(claimWith(body, key).status, 204) << body;
  for (const char* body : {"{", R"({"claim_token":3})", "[]"}) EXPECT_EQ(claimWith(body, key).status, 400) << body;
}

// A target at the newest point the chain from the job's base backup holds
// has no later transaction to stop before: the claim tells the agent to
// replay to the chain's end as it stands, which a segment archived later
// does not move. Any earlier target is replayed to its time.
TEST_F(RestoreClaimTest, ATargetAtTheChainsLastTransactionIsReplayedToTheArchivesEnd) {
  // Segment 3 was read: its last transaction ended at 25.123456 s, though
  // it reached the console at 30 s.
  auto read = pool().exec_params(ctx(),
                                 "UPDATE wal_segments SET xact_scanned = true, last_xact_at = $1 WHERE database_id = "
                                 "$2 AND segment_name = '000000010000000000000003'",
                                 kT0 + std::chrono::microseconds(25123456), dbID);
  ASSERT_TRUE(read.ok() && *read == 1);
  struct Case {
    Duration target;
    std::string time, archiveEnd;  // archiveEnd empty: the key is absent
  } cases[] = {
      {std::chrono::microseconds(25123455), "2024-10-04T10:00:25.123455Z", ""},
      {std::chrono::microseconds(25123456), "2024-10-04T10:00:25.123456Z", "0/03FFFFFF"},
      {std::chrono::seconds(20), "2024-10-04T10:00:20Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    const std::string job = queue(dbID, kT0 + c.target, basebackupID);
    const Answer a = claim(key);
    ASSERT_EQ(a.status, 200) << a.body;
    const nlohmann::json j = json(a);
    EXPECT_EQ(j["recovery_target_time"], c.time);
    EXPECT_EQ(j.value("archive_end_lsn", ""), c.archiveEnd) << a.body;
    ASSERT_EQ(report(R"({"job_id":")" + job + R"(","status":"success"})", key).status, 200);
  }
  // Segment 4 arrives, holding a later transaction: the same target now
  // stops before that one.
  segment(dbID, 4, kT0 + std::chrono::seconds(40));
  const std::string job = queue(dbID, kT0 + std::chrono::microseconds(25123456), basebackupID);
  const Answer a = claim(key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(json(a).contains("archive_end_lsn")) << a.body;
  ASSERT_EQ(report(R"({"job_id":")" + job + R"(","status":"success"})", key).status, 200);
}

TEST_F(RestoreClaimTest, ClaimCarriesTheJobsControls) {
  const std::string job = queue(dbID, kT0 + std::chrono::seconds(15), basebackupID);
  ASSERT_TRUE(core()
                  .svc()
                  .jobControls()
                  .UpsertJobControl(ctx(), tenant, "PITR-Restore", *UUID::parse(job), true, false, "high")
                  .ok());
  const Answer a = claim(key);
  ASSERT_EQ(a.status, 200) << a.body;
  const nlohmann::json j = json(a);
  EXPECT_EQ(j["cancel"], true);
  EXPECT_EQ(j["paused"], false);
  EXPECT_EQ(j["priority"], "high");
}

TEST_F(RestoreClaimTest, JobWithoutItsBasebackupFailsAtTheClaim) {
  struct Case {
    const char* why;
    std::function<void(const UUID&)> spoil;
  };
  const Case cases[] = {
      {"removed", [&](const UUID& bb) { exec("DELETE FROM pitr_basebackups WHERE id = $1::uuid", bb.str()); }},
      {"no longer uploaded",
       [&](const UUID& bb) { exec("UPDATE pitr_basebackups SET status = 'failed' WHERE id = $1::uuid", bb.str()); }},
  };
  for (const Case& c : cases) {
    const UUID bb = basebackup(dbID, 0x1000028, 0x1000138, kT0);
    const std::string job = queue(dbID, kT0 + std::chrono::seconds(15), bb);
    c.spoil(bb);
    const Answer a = claim(key);
    EXPECT_EQ(a.status, 422) << c.why;
    EXPECT_EQ(a.body, errorAnswer("basebackup no longer available")) << c.why;
    EXPECT_EQ(jobRow(job), "failed|basebackup no longer available") << c.why;
    EXPECT_EQ(claim(key).status, 204) << c.why;
  }
}

TEST_F(RestoreClaimTest, OnlyTheClaimantReportsAndOnlyOnce) {
  const std::string job = queue(dbID, kT0 + std::chrono::seconds(15), basebackupID);
  auto body = [&](const std::string& more) { return R"({"job_id":")" + job + "\"" + more + "}"; };
  const std::string notRunning = errorAnswer("PITR job is not running, not found, or not owned by this tenant");
  EXPECT_EQ(report(body(R"(,"status":"success")"), key).body, notRunning);  // never claimed
  ASSERT_EQ(claim(key).status, 200);
  struct Refusal {
    std::string body, agentKey;
    int status;
    std::string answer;
  };
  const Refusal refusals[] = {
      {body(R"(,"status":"success")"), otherKey, 409, notRunning},
      {R"({"job_id":"nope"})", key, 400, errorAnswer("invalid job_id")},
      {R"({"job_id":")" + job + R"(","success":"yes"})", key, 400, errorAnswer("invalid request body")},
      {"[]", key, 400, errorAnswer("invalid request body")},
      {body(R"(,"error":")" + std::string(1 << 20, 'x') + "\""), key, 400, errorAnswer("invalid request body")},
  };
  for (const Refusal& r : refusals) {
    const Answer a = report(r.body, r.agentKey);
    EXPECT_EQ(a.status, r.status) << r.body.substr(0, 80);
    EXPECT_EQ(a.body, r.answer) << r.body.substr(0, 80);
  }
  EXPECT_EQ(jobRow(job), "running|");
  // The agent's text is kept with a success too.
  const Answer done = report(body(R"(,"status":"SUCCESS","error":"replayed to target")"), key);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "{\"status\":\"success\"}\n");
  EXPECT_EQ(jobRow(job), "success|replayed to target");
  EXPECT_EQ(report(body(R"(,"status":"failed")"), key).body, notRunning);
  EXPECT_EQ(jobRow(job), "success|replayed to target");
}

TEST_F(RestoreClaimTest, TheClaimantReadsTheRestoresWALAndBasebackup) {
  // A database no agent serves any more: any agent may claim its restore.
  const UUID loose = database("loose", "");
  segment(loose, 1, kT0 + 10s);
  const UUID bb = basebackup(loose, 0x1000028, 0x1000138, kT0);
  auto list = [&](const std::string& k) {
    return agentCall("GET", "/api/v1/agent/pitr/wal/segments?database_id=" + loose.str(), "", k).status;
  };
  auto download = [&](const std::string& k) {
    return agentCall("GET", "/api/v1/agent/pitr/basebackups/" + bb.str() + "/download", "", k).status;
  };
  EXPECT_EQ(list(otherKey), 404);
  EXPECT_EQ(download(otherKey), 404);
  const std::string job = queue(loose, kT0 + 5s, bb);
  ASSERT_EQ(claim(otherKey).status, 200);
  EXPECT_EQ(list(otherKey), 200);
  EXPECT_EQ(download(otherKey), 200);
  EXPECT_EQ(list(key), 404);
  EXPECT_EQ(download(key), 404);
  // Once reported, the claim no longer opens them.
  ASSERT_EQ(report(R"({"job_id":")" + job + R"(","status":"failed"})", otherKey).status, 200);
  EXPECT_EQ(list(otherKey), 404);
  EXPECT_EQ(download(otherKey), 404);
}

TEST_F(RestoreClaimTest, CancelledJobStaysCancelled) {
  const std::string job = queue(dbID, kT0 + std::chrono::seconds(15), basebackupID);
  ASSERT_EQ(claim(key).status, 200);
  exec("UPDATE pitr_jobs SET status = 'cancelled' WHERE id = $1::uuid", job);
  EXPECT_EQ(report(R"({"job_id":")" + job + R"(","success":true})", key).status, 409);
  EXPECT_EQ(jobRow(job), "cancelled|");
}

}  // namespace
}  // namespace pellomar::api
