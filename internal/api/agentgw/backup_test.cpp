// The backup road's decisions through the real gateway routes over a
// migrated database: the start decision's table and its schedule window on
// a fake clock, the completion's checks and what it records, the replayed
// and the foreign report, the metric count and the request settlement, and
// the key-hash backfill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/authifadapter/job_watchdog_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/support/s3_fixture.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::errorAnswer;

TEST(BackupScheduleWindow, CountsTheSafetyNetExactly) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const TimePoint day = TimePoint{} + hours(24 * 20000);
  const TimePoint now = day + hours(14) + milliseconds(700);
  struct Case {
    const char* what;
    std::optional<int64_t> hour;
    std::optional<TimePoint> last;
    TimePoint now;
    bool skips;
  } cases[] = {
      {"25 h ago to the millisecond", 2, now - hours(25), now, true},
      {"25 h and 1 ms ago", 2, now - hours(25) - milliseconds(1), now, false},
      {"hour 0 at 00:59:59.7", 0, day - hours(1), day + hours(1) - milliseconds(300), false},
      {"hour 0 at 01:00", 0, day - hours(1), day + hours(1), true},
      {"no fixed hour", std::nullopt, now - hours(1), now, false},
      {"no success yet", 2, std::nullopt, now, false},
  };
  for (const Case& c : cases) EXPECT_EQ(backupScheduleWindowSkips(c.hour, c.last, c.now), c.skips) << c.what;
}

class BackupStart : public testing::BackupRoadTest {};

TEST_F(BackupStart, AnswersEveryLineOfTheDecision) {
  database("app", agent("m1"));
  database("free", "");
  database("theirs", agent("m2"));
  database("held", agent("m1"), "paused");
  database("gone", agent("m1"), "tombstoned");
  database("review", agent("m1"), "needs_review");

  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;  // the whole body; empty: a proceed, checked below
    std::string state = "";
  } cases[] = {
      {"not JSON", "database_name=app", 400, errorAnswer("invalid request body")},
      {"no name", "{}", 400, errorAnswer("database_name is required")},
      {"a name as a number", R"({"database_name":7})", 400, errorAnswer("invalid request body")},
      {"a name of 2 MiB", R"({"database_name":")" + std::string(2 << 20, 'a') + R"("})", 400,
       errorAnswer("invalid request body")},
      {"unknown", R"({"database_name":"nope"})", 404,
       R"({"decision":"register-if-allowed","state":"absent","action":"register","reason":"database_absent",)"
       R"("database_name":"nope"})"
       "\n"},
      {"paused", R"({"database_name":"held"})", 409,
       R"({"decision":"skip-clean","state":"paused","action":"skip","reason":"database_paused",)"
       R"("database_name":"held"})"
       "\n"},
      {"tombstoned", R"({"database_name":"gone"})", 410,
       R"({"decision":"skip-permanent","state":"tombstoned","action":"skip","reason":"database_tombstoned",)"
       R"("database_name":"gone"})"
       "\n"},
      {"another agent's", R"({"database_name":"theirs"})", 404, errorAnswer("database not found")},
      {"its own", R"({"database_name":"app","extra":true})", 201, "", "active"},
      {"one without agent", R"({"database_name":"free"})", 201, "", "active"},
      {"waiting for its restore test", R"({"database_name":"review"})", 201, "", "needs_review"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM backups");
    const Answer a = start(c.body, key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    const int64_t after = *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM backups");
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(after, before + 1);
    const std::string id = testing::find(a.body, R"re("id":"([0-9a-f-]{36})")re");
    const std::string dbID = testing::find(a.body, R"re("database_id":"([0-9a-f-]{36})")re");
    ASSERT_FALSE(id.empty()) << a.body;
    EXPECT_EQ(a.body, R"({"decision":"proceed","state":")" + c.state + R"(","action":"backup","id":")" + id +
                          R"(","database_id":")" + dbID + R"(","database_name":")" +
                          testing::find(c.body, R"re("database_name":"([^"]*)")re") + "\"}\n");
    // pending, for the caller, started and created at the console's clock
    EXPECT_EQ(
        value<std::string>("SELECT concat_ws('|', status, agent_id, database_id, started_at = created_at, "
                           "extract(epoch FROM started_at)::bigint) FROM backups WHERE id = $1::uuid",
                           id),
        "pending|" + agent("m1") + "|" + dbID + "|t|" +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count()));
  }
}

TEST_F(BackupStart, TheFixedHourWindowAndItsSafetyNet) {
  const auto sched = database("sched", agent("m1"));
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET backup_schedule_hour = 2 WHERE id = $1", sched).ok());
  const TimePoint day = TimePoint{} + std::chrono::hours(24 * 20000);
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;

  struct Case {
    const char* what;
    TimePoint now;
    std::optional<TimePoint> lastSuccess;
    bool claimed;
    int status;
  } cases[] = {
      {"24 h ago, outside the hour", day + hours(14), day + hours(14) - hours(24), false, 409},
      {"exactly 25 h ago", day + hours(14), day + hours(14) - hours(25), false, 409},
      {"25 h and 1 s ago: the safety net", day + hours(14), day + hours(14) - hours(25) - seconds(1), false, 201},
      {"in the hour, 10 min ago", day + hours(2) + minutes(59), day + hours(2) + minutes(49), false, 201},
      {"no successful backup yet", day + hours(14), std::nullopt, false, 201},
      {"a completion in the future", day + hours(14), day + hours(15), false, 409},
      {"a claimed request, outside the hour", day + hours(14), day + hours(13), true, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM backups WHERE database_id = $1", sched).ok());
    ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM backup_requests WHERE tenant_id = $1", tenant).ok());
    if (c.lastSuccess) {
      ASSERT_TRUE(pool()
                      .exec_params(ctx(),
                                   "INSERT INTO backups (database_id, tenant_id, status, completed_at, agent_id) "
                                   "VALUES ($1, $2, 'success', $3, $4)",
                                   sched, tenant, *c.lastSuccess, agent("m1"))
                      .ok());
    }
    if (c.claimed) {
      // A request claimed by the other agent does not count for this one.
      for (const std::string& by : {agent("m2"), agent("m1")}) {
        ASSERT_TRUE(pool()
                        .exec_params(ctx(),
                                     "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, "
                                     "claimed_at) VALUES ($1, 'sched', 'claimed', $2, now())",
                                     tenant, by)
                        .ok());
      }
    }
    clock.set(c.now);
    const Answer a = start(R"({"database_name":"sched"})", key);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 409) {
      EXPECT_EQ(a.body,
                R"({"decision":"skip-clean","state":"active","action":"skip","reason":"backup_schedule_window",)"
                R"("database_name":"sched"})"
                "\n");
    }
  }
  // Only the caller's claim lifts the window.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM backup_requests WHERE claimed_by = $1", agent("m1")).ok());
  clock.set(day + hours(14));
  EXPECT_EQ(start(R"({"database_name":"sched"})", key).status, 409);
}

TEST_F(BackupStart, APausedAgentStartsNothing) {
  database("app", agent("m1"));
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE agents SET lifecycle_status = 'paused' WHERE id = $1", agent("m1")).ok());
  const Answer a = start(R"({"database_name":"app"})", key);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, errorAnswer("agent not active"));
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM backups"), 0);
  EXPECT_EQ(start(R"({"database_name":"app"})", "").status, 401);
}

class BackupComplete : public testing::PendingBackupTest {
 protected:
  // A success of the backup reported from a thread of its own whose check
  // reads a pipe at the artifact's place: the check stays under way until
  // release() gives it the end of its (empty) bytes. hangUp() plays the
  // agent whose wait for the answer ended.
  struct HeldCheck {
    std::thread reporting;
    int writer = -1;
    std::function<void()> hangUp;
    void release() {
      if (writer >= 0) ::close(writer);
      writer = -1;
      if (reporting.joinable()) reporting.join();
    }
    ~HeldCheck() { release(); }
  };
  // An on-demand request of the database claimed by m1, whose backup is
  // the pending one; its id ("" on failure).
  std::string claimedRequest() {
    auto made = pool().query_value<std::string>(
        ctx(),
        "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, backup_id) "
        "VALUES ($1, 'app', 'claimed', $2, $3::uuid) RETURNING request_id::text",
        tenant, agent("m1"), id);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : "";
  }
  void holdCheck(HeldCheck& h, const std::string& sha256 = platform::crypto::sha256_hex("")) {
    const std::string path = artifactPath(id);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto [agentWaits, hangUp] = Context::background().with_cancel();
    h.hangUp = hangUp;
    h.reporting = std::thread([this, sha256, waits = agentWaits] {
      agentCall("POST", "/api/v1/agent/backup/complete",
                report(id, "success", 0, R"("artifact_sha256":")" + sha256 + "\""), key, {}, waits);
    });
    // Opening the pipe's writing end waits for the check to open its
    // reading end.
    h.writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(h.writer, 0);
  }
  void store(const std::string& backup, const std::string& bytes) {
    const Answer a = upload(backup, bytes, key);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  int64_t metric(const std::string& result) {
    auto v = pool().query_value<int64_t>(
        ctx(),
        "SELECT COALESCE(sum(value), 0)::bigint FROM metric_counters WHERE tenant_id = $1 AND name = $2 "
        "AND labels = $3",
        tenant, "pellomar_backup_completed_total", "{engine=\"postgresql\",result=\"" + result + "\"}");
    return v.ok() ? *v : -1;
  }
};

TEST_F(BackupComplete, RefusesWhatIsNoValidReport) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"not a UUID", report("backup-1", "failed", 0), "invalid request body"},
      {"not JSON", "status=failed", "invalid request body"},
      {"Success", report(id, "Success", 0), "invalid status"},
      {"pgdump", report(id, "failed", 0, R"("engine_used":"pgdump")"), "invalid engine_used"},
      {"an unknown fallback", report(id, "failed", 0, R"("engine_fallback_reason":"tired")"),
       "invalid engine_fallback_reason"},
      {"a version of 256 bytes", report(id, "failed", 0, R"("engine_version":")" + std::string(256, 'v') + "\""),
       "invalid engine_version"},
      {"63 digits", report(id, "failed", 0, R"("artifact_sha256":")" + std::string(63, 'a') + "\""),
       "invalid artifact_sha256"},
      {"64 with a g", report(id, "failed", 0, R"("artifact_sha256":")" + std::string(63, 'a') + "g\""),
       "invalid artifact_sha256"},
      {"trimmed engine, 255-byte version, upper-case digest",
       report(id, "failed", 0,
              R"("engine_used":" pg_dump ","engine_version":")" + std::string(255, 'v') + R"(","artifact_sha256":")" +
                  std::string(64, 'A') + "\""),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = complete(c.body, key);
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "{\"status\":\"updated\"}\n");
    } else {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.body, errorAnswer(c.error));
    }
  }
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, engine_used, length(engine_version), artifact_sha256) "
                               "FROM backups WHERE id = $1::uuid",
                               id),
            "failed|pg_dump|255|" + std::string(64, 'A'));
}

TEST_F(BackupComplete, ASuccessIsCheckedAgainstTheStoredArtifact) {
  const std::string plain(65536, 'p');
  const std::string stream(65575, 's');  // the version-2 stream size of 65536
  const std::string sumOfPlain = platform::crypto::sha256_hex(plain);
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // none: no upload
    std::string report;                 // the JSON after backup_id..error
    int64_t size;
    std::string more;
    std::string row;  // status|size|error, storage path checked apart
  } cases[] = {
      {"the stored size", plain, "success", 65536, "", "success|65536|"},
      {"plain size reported, stream stored", stream, "success", 65536, "", "success|65575|"},
      {"a matching digest in capitals", plain, "success", 65536,
       R"("artifact_sha256":")" + platform::text::ascii_upper(sumOfPlain) + "\"", "success|65536|"},
      {"another digest after an error text", plain, "success", 65536,
       R"("error":"warn","artifact_sha256":")" + std::string(64, '0') + "\"",
       "failed|65536|warn; artifact sha256 mismatch: agent_reported=" + std::string(64, '0') +
           " on_disk=" + sumOfPlain},
      {"one byte off", plain, "success", 65537, "",
       "failed|65537|artifact size mismatch: agent_reported=65537 on_disk=65536"},
      {"nothing stored", std::nullopt, "success", 10, "",
       "failed|10|backup artifact missing in readable storage: backup artifact not found in readable storage "
       "location(s): [" +
           target.path() + "]"},
      {"a reported failure", std::nullopt, "failed", 3, R"("error":"pg_dump: exit 1")", "failed|3|pg_dump: exit 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string b = proceed("app", key);
    if (c.stored) store(b, *c.stored);
    std::string body = report(b, c.report, c.size, c.more);
    if (c.more.find("\"error\"") != std::string::npos) body.replace(body.find(R"("error":"",)"), 11, "");
    const Answer a = complete(body, key);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(backupRow(b), c.row + "|" + (c.report == "success" ? objectKey(b) : ""));
  }
}

TEST_F(BackupComplete, ASuccessOnStorageTheConsoleCannotReadIsRefusedForNow) {
  ASSERT_TRUE(pool()
                  .exec_params(ctx(), "UPDATE storage_targets SET path = $2 WHERE tenant_id = $1", tenant,
                               target.path() + "/missing")
                  .ok());
  const Answer a = complete(report(id, "success", 77), key);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, errorAnswer("backup artifact cannot be checked now"));
  EXPECT_EQ(backupRow(id), "pending|0||");
  // A reported failure needs no look at the storage.
  EXPECT_EQ(complete(report(id, "failed", 0, R"("error":"x")"), key).status, 200);
}

// While one report's check reads the artifact (a pipe that gives its
// bytes only when the test says so), the same backup's report sent again
// is refused for now instead of reading it a second time, and the check
// runs on to its record although its agent hung up meanwhile (as an agent
// does when its wait for the answer ends).
TEST_F(BackupComplete, TheCheckRunsOnceAndToItsRecord) {
  HeldCheck check;
  holdCheck(check);
  const Answer again = complete(report(id, "success", 5), key);
  check.hangUp();
  check.release();
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.body, errorAnswer("backup artifact cannot be checked now"));
  EXPECT_EQ(backupRow(id), "success|0||" + objectKey(id));
  // The report sent again now finds the backup recorded.
  EXPECT_EQ(complete(report(id, "success", 5), key).status, 200);
}

// An agent killed while it waited for the answer to its success starts
// again and replays the records of its claim: the request and the backup
// made for it, each reported failed ("agent restarted during the job").
// While the success is still being checked, both are refused for now
// rather than recorded before the check's verdict; once the check recorded
// the success (and settled the request with it), both find their job
// done and are taken without changing it.
TEST_F(BackupComplete, FailuresReportedDuringTheCheckWaitForItsVerdict) {
  const std::string request = claimedRequest();
  ASSERT_FALSE(request.empty());
  HeldCheck check;
  holdCheck(check);
  check.hangUp();
  const std::string restarted = R"({"success":false,"error":"agent restarted during the job"})";
  const auto replay = [&] {
    return std::pair{agentCall("POST", "/api/v1/agent/backup-requests/" + request + "/complete", restarted, key),
                     complete(report(id, "failed", 0, R"("error":"agent restarted during the job")"), key)};
  };
  const auto [requestDuring, backupDuring] = replay();
  check.release();
  EXPECT_EQ(requestDuring.status, 503) << requestDuring.body;
  EXPECT_EQ(backupDuring.status, 503) << backupDuring.body;
  const std::string requestRow =
      "SELECT concat_ws('|', status, success, COALESCE(error, '')) FROM backup_requests WHERE request_id = $1::uuid";
  EXPECT_EQ(backupRow(id), "success|0||" + objectKey(id));
  EXPECT_EQ(value<std::string>(requestRow, request), "completed|t|");
  const auto [requestAfter, backupAfter] = replay();
  EXPECT_EQ(requestAfter.status, 200) << requestAfter.body;
  EXPECT_EQ(backupAfter.status, 200) << backupAfter.body;
  EXPECT_EQ(backupRow(id), "success|0||" + objectKey(id));
  EXPECT_EQ(value<std::string>(requestRow, request), "completed|t|");
}

// The agent reports its on-demand request done once its success report is
// sent or kept. While that success is being checked, the request's report
// waits too, and the check's verdict settles the request: here the
// artifact is not what the agent reported, so the request fails with its
// backup instead of standing as a success.
TEST_F(BackupComplete, ARequestsSuccessWaitsForTheChecksVerdict) {
  const std::string request = claimedRequest();
  ASSERT_FALSE(request.empty());
  HeldCheck check;
  holdCheck(check, platform::crypto::sha256_hex("not what the pipe gives"));
  check.hangUp();
  const auto done = [&] {
    return agentCall("POST", "/api/v1/agent/backup-requests/" + request + "/complete", R"({"success":true})", key);
  };
  const Answer during = done();
  check.release();
  EXPECT_EQ(during.status, 503) << during.body;
  const std::string requestRow =
      "SELECT concat_ws('|', status, success) FROM backup_requests WHERE request_id = $1::uuid";
  EXPECT_EQ(backupRow(id).substr(0, 9), "failed|0|") << backupRow(id);
  EXPECT_EQ(value<std::string>(requestRow, request), "failed|f");
  const Answer after = done();
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(value<std::string>(requestRow, request), "failed|f");
}

// The watchdog gives up on the backup while its success is being checked
// (a long upload and a long read back): the success the check proves
// overturns that verdict as a late report does, and the trail says so.
TEST_F(BackupComplete, AWatchdogVerdictDuringTheCheckIsOverturnedByItsProof) {
  HeldCheck check;
  holdCheck(check);
  const auto sweep = std::find_if(authifadapter::watchdogSweeps().begin(), authifadapter::watchdogSweeps().end(),
                                  [](const authifadapter::watchdogSweep& s) { return s.Label == "Backup"; });
  ASSERT_NE(sweep, authifadapter::watchdogSweeps().end());
  const TimePoint later = clock.now() + base::kHour;
  auto ended = core().svc().jobWatchdog().Sweep(ctx(), *sweep, later, later);
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  ASSERT_EQ(backupRow(id), "failed|0|timed out: no completion from the agent|");
  check.release();
  EXPECT_EQ(backupRow(id), "success|0||" + objectKey(id));
  EXPECT_EQ(value<std::string>("SELECT (timed_out_at IS NULL)::text FROM backups WHERE id = $1::uuid", id), "true");
  EXPECT_EQ(value<std::string>("SELECT count(*)::text FROM audit_log WHERE action = 'jobs.watchdog.corrected' "
                               "AND details->>'job_id' = $1",
                               id),
            "1");
}

// The real S3 server: an object is read back against the reported digest,
// and a bucket the console cannot reach records nothing until it answers.
TEST_F(BackupComplete, OnS3TheDigestIsCheckedAndAnUnreachableBucketRecordsNothing) {
  auto server = test::test_s3_server();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto useEndpoint = [&](const std::string& endpoint) {
    auto n = pool().exec_params(ctx(),
                                "UPDATE storage_targets SET kind = 's3', path = '', s3_endpoint = $2, "
                                "s3_bucket = $3, s3_access_key = $4, s3_secret_key = $5, s3_use_ssl = false "
                                "WHERE tenant_id = $1",
                                tenant, endpoint, server->bucket, server->access_key, server->secret_key);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // The bucket as the console knows it from earlier saves moves along:
    // no copy of the endpoint answers while it refuses connections.
    n = pool().exec_params(ctx(), "UPDATE storage_locations SET s3_endpoint = $2 WHERE tenant_id = $1 AND kind = 's3'",
                           tenant, endpoint);
    ASSERT_TRUE(n.ok()) << n.error().message();
  };
  useEndpoint(server->endpoint);
  const std::string body(70000, 'o'), other(70000, 'x');
  const std::string digest = platform::crypto::sha256_hex(body);
  auto digestOf = [](const std::string& bytes) {
    return R"("artifact_sha256":")" + platform::crypto::sha256_hex(bytes) + "\"";
  };

  struct Case {
    const char* what;
    std::string reported;  // the content the report's digest is of
    std::string row;
  } cases[] = {
      {"the stored content", body, "success|70000|"},
      {"other content of the same size", other,
       "failed|70000|artifact sha256 mismatch: agent_reported=" + platform::crypto::sha256_hex(other) +
           " on_disk=" + digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string b = proceed("app", key);
    store(b, body);
    EXPECT_EQ(complete(report(b, "success", 70000, digestOf(c.reported)), key).status, 200);
    EXPECT_EQ(backupRow(b), c.row + "|" + objectKey(b));
  }

  // The requests of the database while its storage is away.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, "
                               "requested_at) VALUES ($1, 'app', 'claimed', $2, now() - interval '2 min'), "
                               "($1, 'app', 'pending', '', now() - interval '1 min')",
                               tenant, agent("m1"))
                  .ok());
  auto requests = [&] {
    return value<std::string>(
        "SELECT string_agg(status, ',' ORDER BY requested_at) FROM backup_requests WHERE database_name = $1", "app");
  };
  const std::string b = proceed("app", key);
  store(b, body);
  const int64_t successes = metric("success");
  useEndpoint("127.0.0.1:1");
  const std::string claim = report(b, "success", 70000, digestOf(body));
  const Answer refused = complete(claim, key);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, errorAnswer("backup artifact cannot be checked now"));
  EXPECT_EQ(backupRow(b), "pending|0||");
  EXPECT_EQ(requests(), "claimed,pending");
  EXPECT_EQ(metric("success"), successes);

  // The agent's replay once the bucket answers again.
  useEndpoint(server->endpoint);
  EXPECT_EQ(complete(claim, key).status, 200);
  EXPECT_EQ(backupRow(b), "success|70000||" + objectKey(b));
  EXPECT_EQ(requests(), "completed,superseded");
  EXPECT_EQ(metric("success"), successes + 1);
}

TEST_F(BackupComplete, RecordsOnceAndOnlyForTheAgentThatStartedIt) {
  store(id, "abc");
  EXPECT_EQ(complete(report(id, "success", 3), otherKey).body, errorAnswer("backup not found or already completed"));
  EXPECT_EQ(backupRow(id).substr(0, 8), "pending|");

  EXPECT_EQ(complete(report(id, "success", 3), key).status, 200);
  EXPECT_EQ(metric("success"), 1);
  // The replay of a delivered report changes nothing and counts nothing.
  const Answer again = complete(report(id, "failed", 9, R"("error":"late")"), key);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"status\":\"updated\"}\n");
  EXPECT_EQ(backupRow(id), "success|3||" + objectKey(id));
  EXPECT_EQ(metric("success"), 1);
  EXPECT_EQ(metric("failed"), 0);

  const std::string cancelled = proceed("app", key);
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE backups SET status = 'cancelled' WHERE id = $1::uuid", cancelled).ok());
  for (const std::string& b : {cancelled, std::string("00000000-0000-4000-8000-000000000042")}) {
    const Answer a = complete(report(b, "failed", 0), key);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, errorAnswer("backup not found or already completed"));
  }
}

TEST_F(BackupComplete, ValuesTheColumnsCannotHoldFailTheUpdateAndChangeNothing) {
  platform::base::testing::LogCapture log;
  const Answer a = complete(report(id, "failed", 0, R"("duration_ms":3000000000)"), key);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, errorAnswer("could not update backup"));
  EXPECT_EQ(backupRow(id), "pending|0||");
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[agent-backup-complete] complete (tenant=") != std::string::npos;
  }));
}

TEST_F(BackupComplete, SettlesTheDatabasesRequests) {
  auto requests = [&](const std::string& name) {
    return value<std::string>(
        "SELECT string_agg(concat_ws(':', status, COALESCE(success::text, '-'), error), ',' ORDER BY requested_at) "
        "FROM backup_requests WHERE database_name = $1",
        name);
  };
  database("other", agent("m1"));
  for (const std::string& name : {std::string("app"), std::string("other")}) {
    ASSERT_TRUE(pool()
                    .exec_params(ctx(),
                                 "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, "
                                 "requested_at) VALUES ($1, $2, 'claimed', $3, now() - interval '2 min'), "
                                 "($1, $2, 'pending', '', now() - interval '1 min')",
                                 tenant, name, agent("m2"))
                    .ok());
  }
  // A failure fails the claimed request and leaves the pending one.
  EXPECT_EQ(complete(report(id, "failed", 0, R"("error":"disk full")"), key).status, 200);
  EXPECT_EQ(requests("app"), "failed:false:disk full,pending:-:");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE backup_requests SET status = 'claimed' WHERE status = 'failed'").ok());

  const std::string b = proceed("app", key);
  store(b, "abc");
  EXPECT_EQ(complete(report(b, "success", 3), key).status, 200);
  EXPECT_EQ(requests("app"), "completed:true:,superseded:-:superseded by successful backup");
  EXPECT_EQ(requests("other"), "claimed:-:,pending:-:");
}

// An agent that names its request at the start gets a backup that is the
// request's own: no other backup of the database settles it, whatever its
// outcome, and a request an older agent claimed without naming it is
// settled by name as before. A failure after the console's cancel reads
// as that cancel.
TEST_F(BackupComplete, ARequestIsSettledByTheBackupMadeForIt) {
  auto claimed = [&](const std::string& since) {
    auto r = pool().query_value<platform::id::UUID>(
        ctx(),
        "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, "
        "requested_at, claimed_at) VALUES ($1, 'app', 'claimed', $2, "
        "now() - $3::interval, now() - $3::interval) RETURNING request_id",
        tenant, agent("m1"), since);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->str() : std::string();
  };
  auto request = [&](const std::string& rid) {
    return value<std::string>(
        "SELECT concat_ws(':', status, COALESCE(success::text, '-'), error) FROM backup_requests "
        "WHERE request_id = $1::uuid",
        rid);
  };
  auto proceedFor = [&](const std::string& rid) {
    const Answer a = start(R"({"database_name":"app","request_id":")" + rid + R"("})", key);
    EXPECT_EQ(a.status, 201) << a.body;
    return testing::find(a.body, R"re("id":"([0-9a-f-]{36})")re");
  };

  const std::string mine = claimed("3 min");
  const std::string made = proceedFor(mine);
  ASSERT_FALSE(made.empty());
  // The backup already under way and a later scheduled one end first.
  store(id, "abc");
  EXPECT_EQ(complete(report(id, "success", 3), key).status, 200);
  EXPECT_EQ(request(mine), "claimed:-:");
  const std::string later = proceed("app", key);
  EXPECT_EQ(complete(report(later, "failed", 0, R"("error":"disk full")"), key).status, 200);
  EXPECT_EQ(request(mine), "claimed:-:");
  store(made, "abcd");
  EXPECT_EQ(complete(report(made, "success", 4), key).status, 200);
  EXPECT_EQ(request(mine), "completed:true:");
  // The request's own report then finds it final.
  EXPECT_EQ(
      agentCall("POST", "/api/v1/agent/backup-requests/" + mine + "/complete", R"({"error":"","success":true})", key)
          .status,
      200);
  EXPECT_EQ(request(mine), "completed:true:");

  const std::string legacy = claimed("2 min");
  const std::string other = proceed("app", key);
  EXPECT_EQ(complete(report(other, "failed", 0, R"("error":"disk full")"), key).status, 200);
  EXPECT_EQ(request(legacy), "failed:false:disk full");

  const std::string cancelled = claimed("1 min");
  const std::string cut = proceedFor(cancelled);
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO job_control (tenant_id, job_type, job_id, cancel) "
                               "VALUES ($1, 'Backup-Now', $2::uuid, true)",
                               tenant, cancelled)
                  .ok());
  EXPECT_EQ(complete(report(cut, "failed", 0, R"("error":"pg_dump: signal: terminated")"), key).status, 200);
  EXPECT_EQ(request(cancelled), "failed:false:cancelled by server");
  EXPECT_EQ(backupRow(cut), "failed|0|pg_dump: signal: terminated|");
}

// An agent killed between the start answer and its own record of the
// backup reports, when it starts again, only the request it claimed: the
// backup made for that request ends with it, and nothing else does.
TEST_F(BackupComplete, AFailedRequestEndsTheBackupMadeForIt) {
  auto claimed = [&] {
    auto r = pool().query_value<std::string>(
        ctx(),
        "INSERT INTO backup_requests (tenant_id, database_name, status, claimed_by, claimed_at) "
        "VALUES ($1, 'app', 'claimed', $2, now()) RETURNING request_id::text",
        tenant, agent("m1"));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::string();
  };
  auto proceedFor = [&](const std::string& rid) {
    const Answer a = start(R"({"database_name":"app","request_id":")" + rid + R"("})", key);
    EXPECT_EQ(a.status, 201) << a.body;
    return testing::find(a.body, R"re("id":"([0-9a-f-]{36})")re");
  };
  auto reportRequest = [&](const std::string& rid, const std::string& body) {
    return agentCall("POST", "/api/v1/agent/backup-requests/" + rid + "/complete", body, key).status;
  };

  // The one in flight, and the one the scheduler runs beside it.
  const std::string killed = claimed();
  const std::string orphan = proceedFor(killed);
  ASSERT_FALSE(orphan.empty());
  store(id, "abc");
  EXPECT_EQ(reportRequest(killed, R"({"success":false,"error":"agent restarted during the job"})"), 200);
  EXPECT_EQ(backupRow(orphan), "failed|0|agent restarted during the job|");
  EXPECT_EQ(value<std::string>("SELECT status::text FROM backups WHERE id = $1::uuid", id), "pending");
  EXPECT_EQ(complete(report(id, "success", 3), key).status, 200);
  EXPECT_EQ(backupRow(orphan), "failed|0|agent restarted during the job|");

  // A request whose backup already ended leaves that backup's outcome, and
  // a success report ends nothing.
  const std::string done = claimed();
  const std::string made = proceedFor(done);
  store(made, "abcd");
  EXPECT_EQ(complete(report(made, "success", 4), key).status, 200);
  EXPECT_EQ(reportRequest(done, R"({"success":false,"error":"late"})"), 200);
  EXPECT_EQ(value<std::string>("SELECT status::text FROM backups WHERE id = $1::uuid", made), "success");
  const std::string fine = claimed();
  const std::string running = proceedFor(fine);
  EXPECT_EQ(reportRequest(fine, R"({"success":true,"error":""})"), 200);
  EXPECT_EQ(value<std::string>("SELECT status::text FROM backups WHERE id = $1::uuid", running), "pending");
}

// The job watchdog gives up on a backup it heard nothing of; the agent may
// still finish it. Its success counts when the stored artifact proves it,
// and the trail records the reversal; without that proof, and for a
// backup that failed otherwise, the outcome stands.
TEST_F(BackupComplete, ALateSuccessOverturnsOnlyTheWatchdogsVerdict) {
  const auto sweep = std::find_if(authifadapter::watchdogSweeps().begin(), authifadapter::watchdogSweeps().end(),
                                  [](const authifadapter::watchdogSweep& s) { return s.Label == "Backup"; });
  ASSERT_NE(sweep, authifadapter::watchdogSweeps().end());
  const auto timeOut = [&] {
    // Every backup of the tenant is older than a cutoff in the future.
    const TimePoint later = clock.now() + base::kHour;
    auto ended = core().svc().jobWatchdog().Sweep(ctx(), *sweep, later, later);
    ASSERT_TRUE(ended.ok()) << ended.error().message();
  };
  const auto corrections = [&] {
    return *pool().query_value<int64_t>(
        ctx(), "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'jobs.watchdog.corrected'", tenant);
  };
  const std::string timedOut = "timed out: no completion from the agent";
  database("unproven", agent("m1"));
  database("reported", agent("m1"));
  const std::string unproven = proceed("unproven", key);
  const std::string reported = proceed("reported", key);
  store(id, "abc");
  store(reported, "abc");
  ASSERT_EQ(complete(report(reported, "failed", 0, R"("error":"disk full")"), key).status, 200);
  timeOut();
  ASSERT_EQ(backupRow(id), "failed|0|" + timedOut + "|");

  // A failure the agent reports late, and a success without its artifact,
  // leave the watchdog's verdict.
  EXPECT_EQ(complete(report(id, "failed", 0, R"("error":"late")"), key).status, 200);
  EXPECT_EQ(backupRow(id), "failed|0|" + timedOut + "|");
  EXPECT_EQ(complete(report(unproven, "success", 3), key).status, 200);
  EXPECT_EQ(backupRow(unproven), "failed|0|" + timedOut + "|");
  // A backup the agent itself reported failed stays failed.
  EXPECT_EQ(complete(report(reported, "success", 3), key).status, 200);
  EXPECT_EQ(backupRow(reported), "failed|0|disk full|");
  EXPECT_EQ(corrections(), 0);
  EXPECT_EQ(metric("success"), 0);

  const Answer late = complete(report(id, "success", 3, R"("engine_used":"pg_dump")"), key);
  EXPECT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(late.body, "{\"status\":\"updated\"}\n");
  EXPECT_EQ(backupRow(id), "success|3||" + objectKey(id));
  auto row =
      pool().query_value<std::string>(ctx(),
                                      "SELECT concat_ws('|', engine_used, timed_out_at IS NULL, completed_at = $2) "
                                      "FROM backups WHERE id = $1::uuid",
                                      id, clock.now());
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(*row, "pg_dump|t|t");
  EXPECT_EQ(metric("success"), 1);
  ASSERT_EQ(corrections(), 1);
  const auto details = nlohmann::json::parse(*pool().query_value<std::string>(
      ctx(), "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = 'jobs.watchdog.corrected'",
      tenant));
  EXPECT_EQ(details["job_id"], id);
  EXPECT_EQ(details["database"], "app");
  EXPECT_EQ(details["job_type"], "Backup");
  EXPECT_EQ(details["status"], "success");
  EXPECT_TRUE(details["timed_out_at"].is_string());

  // Its replay changes nothing more.
  EXPECT_EQ(complete(report(id, "success", 3), key).status, 200);
  EXPECT_EQ(corrections(), 1);
  EXPECT_EQ(metric("success"), 1);
}

// The reversal and its audit entry commit together. A trail that refuses
// the entry when it is written leaves the reversal standing, as any failed
// audit write does; a transaction that fails at its commit, as when the
// console stops before it, leaves neither, and the agent's report sent
// again records both.
TEST_F(BackupComplete, ALateSuccessAndItsAuditEntryCommitTogether) {
  const auto sweep = std::find_if(authifadapter::watchdogSweeps().begin(), authifadapter::watchdogSweeps().end(),
                                  [](const authifadapter::watchdogSweep& s) { return s.Label == "Backup"; });
  ASSERT_NE(sweep, authifadapter::watchdogSweeps().end());
  const auto corrections = [&](const std::string& backup) {
    return *pool().query_value<int64_t>(ctx(),
                                        "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND "
                                        "action = 'jobs.watchdog.corrected' AND details->>'job_id' = $2",
                                        tenant, backup);
  };
  const std::string timedOut = "timed out: no completion from the agent";
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE FUNCTION refuse_entry() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                        "IF NEW.action = TG_ARGV[0] THEN RAISE EXCEPTION 'entry refused'; END IF; RETURN NEW; END $$")
                  .ok());
  struct Case {
    const char* name;
    const char* trigger;  // the refusal, on audit_log
    int status;           // of the first report
    std::string first;    // the backup after it
    int64_t entries;      // after it
  } cases[] = {
      {"written",
       "CREATE TRIGGER refuse BEFORE INSERT ON audit_log FOR EACH ROW "
       "EXECUTE FUNCTION refuse_entry('jobs.watchdog.corrected')",
       200, "success|3||", 0},
      {"committed",
       "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON audit_log DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW EXECUTE FUNCTION refuse_entry('jobs.watchdog.corrected')",
       500, "failed|0|" + timedOut + "|", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database(c.name, agent("m1"));
    const std::string backup = proceed(c.name, key);
    store(backup, "abc");
    const TimePoint later = clock.now() + base::kHour;
    ASSERT_TRUE(core().svc().jobWatchdog().Sweep(ctx(), *sweep, later, later).ok());
    ASSERT_EQ(backupRow(backup), "failed|0|" + timedOut + "|");
    ASSERT_TRUE(pool().exec(ctx(), c.trigger).ok());
    EXPECT_EQ(complete(report(backup, "success", 3), key).status, c.status);
    const std::string after = backupRow(backup);
    EXPECT_EQ(after.substr(0, c.first.size()), c.first);
    EXPECT_EQ(corrections(backup), c.entries);
    ASSERT_TRUE(pool().exec(ctx(), "DROP TRIGGER refuse ON audit_log").ok());
    EXPECT_EQ(complete(report(backup, "success", 3), key).status, 200);
    EXPECT_EQ(backupRow(backup), "success|3||" + objectKey(backup));
    EXPECT_EQ(corrections(backup), c.status == 200 ? 0 : 1);
  }
}

TEST_F(BackupComplete, ThePausedAgentStillReports) {
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE agents SET lifecycle_status = 'paused' WHERE id = $1", agent("m1")).ok());
  EXPECT_EQ(complete(report(id, "failed", 0), key).status, 200);
  EXPECT_EQ(upload(id, "x", key).status, 403);
}

TEST_F(BackupComplete, TheKeyHashBackfillStampsOnlyTheCallersRowsWithoutOne) {
  database("theirs", agent("m2"));
  const std::string theirs = proceed("theirs", otherKey);
  const std::string hashed = proceed("app", key);
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE backups SET encryption_key_hash = 'old' WHERE id = $1::uuid", hashed).ok());

  const Answer empty = agentCall("POST", "/api/v1/agent/backfill-key-hash", R"({"encryption_key_hash":""})", key);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.body, errorAnswer("encryption_key_hash required"));
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/backfill-key-hash", "[", key).body, errorAnswer("invalid request body"));

  for (const char* want : {"{\"rows_updated\":1}\n", "{\"rows_updated\":0}\n"}) {
    const Answer a = agentCall("POST", "/api/v1/agent/backfill-key-hash", R"({"encryption_key_hash":"kh"})", key);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(a.body, want);
  }
  EXPECT_EQ(value<std::string>("SELECT encryption_key_hash FROM backups WHERE id = $1::uuid", id), "kh");
  EXPECT_EQ(value<std::string>("SELECT encryption_key_hash FROM backups WHERE id = $1::uuid", hashed), "old");
  EXPECT_EQ(value<std::string>("SELECT encryption_key_hash FROM backups WHERE id = $1::uuid", theirs), "");
}

}  // namespace
}  // namespace pellomar::api
