// The agents' MySQL restore jobs through the real routes and guards.
#include <gtest/gtest.h>

#include "internal/api/mysqlpitr/mysqlpitr_testing.hpp"
#include "internal/api/pitr/pitr_routes.hpp"
#include "internal/mysqlpitr/stores.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::errorAnswer;
using testing::find;

// Sends real agent requests, with the key deciding which agent asks. SetUp lays down one base
// backup and three files through the upload route, so the restores under test find an archive
// built the way an agent builds it.
class MySQLRestoreRoutesTest : public testing::MySQLPITRRoutesTest {
 protected:
  void SetUp() override {
    MySQLPITRRoutesTest::SetUp();
    // Stops when the base SetUp failed, because an ASSERT there does not end this function.
    if (HasFatalFailure()) return;
    // Holds u:1-100, so the first file below has to begin at u:101 for the chain to be unbroken.
    baseID = uploadedBase("mysql-bin.000010", "u:1-100");
    // Files 10 to 12, their events an hour and more after the base.
    const TimePoint now = *pool().query_value<TimePoint>(ctx(), "SELECT now()");
    // Round i stores file 10 + i, ending i + 1 hours from now with ten GTIDs: file 10 has u:101 to
    // u:110, file 11 u:111 to u:120 and file 12 u:121 to u:130.
    for (int i = 0; i < 3; ++i) {
      const std::string at = platform::text::format_rfc3339(now + std::chrono::hours(1 + i));
      const Answer a = putBinlog("mysql-bin.00001" + std::to_string(i), "x",
                                 {{"X-Binlog-Last-Event-At", at},
                                  {"X-Binlog-Gtid-First", "u:" + std::to_string(101 + 10 * i)},
                                  {"X-Binlog-Gtid-Last", "u:" + std::to_string(110 + 10 * i)}});
      // Fatal, since a missing file would turn up later as a gap and hide the real reason.
      ASSERT_EQ(a.status, 201) << a.body;
    }
    // Ninety minutes lies after the end of file 10 at 60 and before the end of file 11 at 120, so
    // a restore to this time needs file 11. The test that deletes that file depends on it.
    inside = platform::text::format_rfc3339(now + std::chrono::minutes(90));
  }
  // An empty key stands for the fixture's own agent, so most calls name only the body; claim() and
  // complete() have their key spelled out because there it matters who asks.
  Answer create(const std::string& body, const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/restores", body, agentKey.empty() ? key : agentKey);
  }
  std::string request(const std::string& time, bool dryRun = false) {
    return R"({"database_id":")" + dbID.str() + R"(","target_time":")" + time + R"(","dry_run":)" +
           (dryRun ? "true" : "false") + "}";
  }
  // The empty object carries no claim token, so these claims do not ask for an earlier job again.
  Answer claim(const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/restores/claim", "{}", agentKey);
  }
  Answer complete(const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/restores/complete", body, agentKey);
  }

  std::string baseID, inside;
};

TEST_F(MySQLRestoreRoutesTest, CreateRefusals) {
  // The bodies follow the handler's order of checks, each passing the ones before it. The year
  // 2000 lies before the base backup and 2200 after the last event of file 12, so the two 422
  // answers come from opposite ends of the archive.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"nope", 400, "invalid request body"},
      {"[]", 400, "invalid request body"},
      {R"({"target_time":5})", 400, "invalid request body"},
      {R"({"target_time":"2026-06-23T14:31:58Z","database_id":["x"]})", 400, "invalid request body"},
      {R"({"target_time":"2026-06-23T14:31:58Z","dry_run":"yes"})", 400, "invalid request body"},
      {R"({"target_time":null})", 400, "target_time is required"},
      {R"({"target_time":"  "})", 400, "target_time is required"},
      {R"({"target_time":"2026-06-23T14:31:58Z"})", 400, "database_id is required"},
      {R"({"database_id":"x","target_time":"2026-06-23 14:31:58"})", 400,
       "target_time must be RFC3339 with timezone (e.g. 2026-06-23T14:31:58+02:00): parsing time "
       "\\\"2026-06-23 14:31:58\\\" as \\\"2006-01-02T15:04:05Z07:00\\\": cannot parse \\\" 14:31:58\\\" as "
       "\\\"T\\\""},
      {R"({"database_id":"x","target_time":"2026-06-23T14:31:58Z"})", 400, "invalid database_id"},
      {request("2000-01-01T00:00:00Z"), 422,
       "no uploaded MySQL basebackup before target time \u2014 create a new basebackup before restore"},
      {request("2200-01-01T00:00:00Z"), 422, "no binlog segment covers the requested target time"},
  };
  for (const Case& c : cases) {
    const Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // The expected text is pasted into the JSON as it stands, which is why quotes inside the time
    // error are already escaped in the table.
    EXPECT_EQ(a.body, errorAnswer(c.error)) << c.body;
  }
  // A database without files or a base backup is told about the missing archive first, not about
  // the missing base.
  const platform::id::UUID empty = database("empty", agent("m1"), "active", "mysql");
  EXPECT_EQ(create(R"({"database_id":")" + empty.str() + R"(","target_time":"2026-06-23T14:31:58Z"})").body,
            errorAnswer("no binlog segments found for this database \u2014 enable binlog archiving in the pellomar "
                        "agent to use MySQL PITR"));
  // For the other key the database is simply not found, although the request is otherwise valid.
  EXPECT_EQ(create(request(inside), otherKey).body, errorAnswer("database not found"));
  // A hole in the files between the base and the target.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "DELETE FROM mysql_binlog_segments WHERE database_id = $1 AND binlog_file = "
                               "'mysql-bin.000011'",
                               dbID)
                  .ok());
  // The first remaining file to reach the target is file 12, but the chain from the base at file
  // 10 now breaks at 11, and the request is refused rather than restored across the hole.
  const Answer a = create(request(inside));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, errorAnswer("binlog coverage gap between selected basebackup and target: binlog gap: missing "
                                "file_seq 11 (next archived is 12)"));
}

TEST_F(MySQLRestoreRoutesTest, CreateClaimComplete) {
  // Comes first to show that a finished dry run does not count as the one active restore: the real
  // request right after it is accepted.
  Answer a = create(request(inside, true));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("status":"dry_run_complete")"), std::string::npos);
  a = create(request(inside));
  ASSERT_EQ(a.status, 202) << a.body;
  const std::string job = find(a.body, R"re("job_id":"([0-9a-f-]{36})")re");
  EXPECT_EQ(a.body, R"({"job_id":")" + job +
                        R"(","status":"pending"})"
                        "\n");
  // The job is still pending and unclaimed, which is enough to block a second one.
  a = create(request(inside));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorAnswer("a pending or running MySQL restore job already exists for this database"));
  EXPECT_EQ(value<std::string>("SELECT details->>'via' FROM audit_log WHERE action = 'pitr.restore' "
                               "AND details->>'job_id' = $1",
                               job),
            "agent:" + agent("m1"));

  // Asked before the owner claims, while the job is still free, so the 204 shows that it is
  // withheld from the other agent and not merely gone.
  EXPECT_EQ(claim(otherKey).status, 204);
  a = claim(key);
  ASSERT_EQ(a.status, 200) << a.body;
  // The expected time is read from the stored row. The pattern has no fraction of a second, so the
  // comparison holds only for a target on a whole second.
  const std::string targetTime = value<std::string>(
      "SELECT to_char(target_time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
      "mysql_pitr_restore_jobs WHERE id = $1::uuid",
      job);
  EXPECT_EQ(a.body, R"({"base_gtid_executed":"u:1-100","basebackup_download_url":"/api/v1/agent/pitr/mysql/)"
                    R"(basebackups/)" +
                        baseID + R"(/download","basebackup_id":")" + baseID + R"(","database_id":")" + dbID.str() +
                        R"(","database_name":"shop","dry_run":false,"job_id":")" + job + R"(","target_time":")" +
                        targetTime +
                        R"("})"
                        "\n");
  // The job is running now and the claim has no token, so it is not handed out a second time.
  EXPECT_EQ(claim(key).status, 204);
  // The claimant may read the archive of the database it restores.
  EXPECT_EQ(agentCall("GET", "/api/v1/agent/pitr/mysql/basebackups/" + baseID + "/download?raw=1", "", key).status,
            200);

  // The cases share the one running job, so their order counts. The other agent's report must
  // leave it running, the third case settles it as success, and the same agent reporting again
  // then gets 409.
  struct Case {
    std::string body;
    std::string agentKey;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"job_id":""})", key, 400, errorAnswer("invalid job_id")},
      {R"({"job_id":")" + job + R"(","status":"success"})", otherKey, 409,
       errorAnswer("MySQL restore job is not running, not found, or not owned by this tenant")},
      {R"({"job_id":")" + job + R"(","status":"","success":true})", key, 200,
       R"({"status":"success"})"
       "\n"},
      {R"({"job_id":")" + job + R"(","status":"success"})", key, 409,
       errorAnswer("MySQL restore job is not running, not found, or not owned by this tenant")},
  };
  for (const Case& c : cases) {
    a = complete(c.body, c.agentKey);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // A status text outweighs the flag and is read regardless of case; with an empty text the flag
  // decides, so "" with false is a failure.
  EXPECT_EQ(decideRestoreOutcome("SUCCESS", false), "success");
  EXPECT_EQ(decideRestoreOutcome("failed", true), "failed");
  EXPECT_EQ(decideRestoreOutcome("", false), "failed");
}

// A job whose base backup was removed or is no longer uploaded when an
// agent claims it is failed there, with the words the agent shows, instead
// of being handed out without anything to download.
TEST_F(MySQLRestoreRoutesTest, AJobWithoutItsBasebackupFailsAtTheClaim) {
  struct Case {
    const char* why;
    const char* spoil;
  } cases[] = {
      {"removed", "DELETE FROM mysql_pitr_basebackups WHERE id = $1::uuid"},
      {"no longer uploaded", "UPDATE mysql_pitr_basebackups SET status = 'failed' WHERE id = $1::uuid"},
  };
  for (const Case& c : cases) {
    // Each round needs a base backup of its own, since the statement in spoil ruins it.
    const std::string bb = uploadedBase("mysql-bin.000010", "u:1-100");
    // Stored directly, past the checks of a normal request, so that the job exists before its base
    // backup is spoiled.
    auto j = mysqlpitr::MySQLRestoreJobStore(pool()).CreateJob(
        ctx(), {.TenantID = tenant,
                .DatabaseID = dbID,
                .DatabaseName = "shop",
                .TargetTime = *pool().query_value<TimePoint>(ctx(), "SELECT now()"),
                .BaseGTIDExecuted = "u:1-100",
                .BasebackupID = *platform::id::UUID::parse(bb)});
    // Fatal, because the job's id is read from the result further down.
    ASSERT_TRUE(j.ok()) << j.error().message();
    ASSERT_TRUE(pool().exec_params(ctx(), c.spoil, bb).ok()) << c.why;
    const Answer a = claim(key);
    EXPECT_EQ(a.status, 422) << c.why;
    EXPECT_EQ(a.body, errorAnswer("basebackup no longer available")) << c.why;
    // The row must hold the same words as the answer, so the reason is still there after the agent
    // has gone.
    EXPECT_EQ(value<std::string>("SELECT status || '|' || error_message FROM mysql_pitr_restore_jobs "
                                 "WHERE id = $1::uuid",
                                 j->ID.str()),
              "failed|basebackup no longer available")
        << c.why;
    // A failed job is not offered again. It is no longer active either, so the next round can
    // queue another for the same database.
    EXPECT_EQ(claim(key).status, 204) << c.why;
  }
}

// The answer to a claim lost on the way leaves the job running under an
// agent that never heard of it: asked again with the same token, the agent
// gets that job back, and only that one; another token, or none, gets the
// next job as before, and no other agent gets it.
TEST_F(MySQLRestoreRoutesTest, AClaimAskedAgainWithItsTokenGetsTheJobWhoseAnswerWasLost) {
  // Created before the others, which makes it the oldest job and so the first one this agent is
  // given.
  const Answer c = create(request(inside));
  ASSERT_EQ(c.status, 202) << c.body;
  const std::string lost = find(c.body, R"re("job_id":"([0-9a-f-]{36})")re");
  // The other jobs straight into the store: each database has one active
  // restore at most, and these need no archive, only a base backup that is
  // still there when they are claimed.
  const auto queued = [&](const platform::id::UUID& db) {
    // Leaves BaseGTIDExecuted at its default, as these jobs are only claimed and never replayed.
    // They all point at the fixture's one base backup.
    auto j = mysqlpitr::MySQLRestoreJobStore(pool()).CreateJob(
        ctx(), {.TenantID = tenant,
                .DatabaseID = db,
                .DatabaseName = "x",
                .TargetTime = *pool().query_value<TimePoint>(ctx(), "SELECT now()"),
                .BasebackupID = *platform::id::UUID::parse(baseID)});
    // An ASSERT would not compile in a function that returns a value, so a failure is recorded
    // here and an empty id returned.
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? j->ID.str() : std::string();
  };
  // A braced list is evaluated from left to right, so the rows are created in the order written.
  // Claims go by age, so reordering these members would change which job comes next.
  const QueuedJobs jobs{.lost = lost,
                        .forM2 = queued(database("theirs", agent("m2"), "active", "mysql")),
                        .later = queued(database("orders", agent("m1"), "active", "mariadb")),
                        .forOlder = queued(database("stock", agent("m1"), "active", "mysql"))};
  const std::string path = "/api/v1/agent/pitr/mysql/restores/claim";
  expectTheLostJobHandedOutAgain(path, jobs);
  // The shared steps may stop at a fatal failure of their own, and the checks below make sense
  // only once they have run through.
  if (HasFatalFailure()) return;
  // The row keeps both the agent and its token, which is what allows a repeated claim to be
  // matched to this job.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, claimed_by, claim_token) FROM mysql_pitr_restore_jobs "
                               "WHERE id = $1::uuid",
                               lost),
            "running|" + agent("m1") + "|t1");
  // Settles the job that was handed out twice, so the last step can expect an empty queue. The 200
  // also shows that the repeated claim left the agent able to report on it.
  ASSERT_EQ(complete(R"({"job_id":")" + lost + R"(","status":"failed","error":"x"})", key).status, 200);
  expectNothingMoreToClaim(path);
}

}  // namespace
}  // namespace pellomar::api
