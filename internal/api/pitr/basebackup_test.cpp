// The agents' base-backup routes through the real routes and guards: the
// job queue (create, claim, report) on a directory target.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/api/pitr/pitr_routes.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using storage::testing::writeFile;
using testing::Answer;
using testing::errorAnswer;

std::string jobOf(const std::string& body) { return testing::find(body, R"re("job_id":"([0-9a-f-]{36})")re"); }

class BasebackupRoutesTest : public testing::BackupRoadTest {
 protected:
  void SetUp() override {
    BackupRoadTest::SetUp();
    if (HasFatalFailure()) return;
    pitr_ = std::make_unique<PITRRoutes>(core());
    routes_ = routesOf({gw_->routes(), pitr_->routes()});
    dbID = database("pg", agent("m1"));
  }
  void TearDown() override {
    routes_ = nullptr;
    pitr_.reset();
    BackupRoadTest::TearDown();
  }
  Answer create(const std::string& body, const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups", body, agentKey.empty() ? key : agentKey);
  }
  Answer claim(const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups/claim", "", agentKey.empty() ? key : agentKey);
  }
  Answer report(const std::string& body, const std::string& agentKey = "") {
    return agentCall("POST", "/api/v1/agent/pitr/basebackups/complete", body, agentKey.empty() ? key : agentKey);
  }
  static std::string success(const std::string& job, int64_t size, const std::string& more = "") {
    return R"({"job_id":")" + job + R"(","status":"success","size_bytes":)" + std::to_string(size) +
           R"(,"lsn_start":"0/2000028","lsn_end":"0/2000138")" + more + "}";
  }
  // A claimed job of dbID; its id.
  std::string claimedJob() {
    const Answer c = create(R"({"database_id":")" + dbID.str() + R"("})");
    EXPECT_EQ(c.status, 201) << c.body;
    const Answer a = claim();
    EXPECT_EQ(a.status, 200) << a.body;
    return jobOf(a.body);
  }
  std::string jobFile(const std::string& job) { return artifactPath(job); }
  std::string status(const std::string& job) {
    return value<std::string>("SELECT status FROM pitr_basebackups WHERE id = $1::uuid", job);
  }

  std::unique_ptr<PITRRoutes> pitr_;
  platform::id::UUID dbID;
};

TEST_F(BasebackupRoutesTest, CreateOnlyForTheBoundAgentsPostgreSQL) {
  const UUID other = database("theirs", agent("m2"));
  const UUID unbound = database("nobody", "");
  const UUID maria = database("maria", agent("m1"), "active", "mariadb");
  struct Case {
    std::string body;
    int status;
    std::string answer;  // empty: not compared
  };
  const Case cases[] = {
      {"", 400, errorAnswer("invalid request body")},
      {"{}", 400, errorAnswer("database_id is required")},
      {R"({"database_id":"nope"})", 400, errorAnswer("invalid database_id")},
      {R"({"database_id":")" + other.str() + R"("})", 404, errorAnswer("database not found")},
      {R"({"database_id":")" + unbound.str() + R"("})", 404, errorAnswer("database not found")},
      {R"({"database_id":")" + maria.str() + R"("})", 422,
       errorAnswer("PITR basebackup is only supported for PostgreSQL databases")},
      {R"({"database_id":")" + dbID.str() + R"("})", 201, ""},
      {R"({"database_id":")" + dbID.str() + R"("})", 409,
       errorAnswer("a basebackup job for this database is already pending or in progress")},
  };
  for (const Case& c : cases) {
    const Answer a = create(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << ": " << a.body;
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM pitr_basebackups WHERE tenant_id = $1::uuid", tenant.str()), 1);
}

TEST_F(BasebackupRoutesTest, ClaimAndReport) {
  ASSERT_EQ(create(R"({"database_id":")" + dbID.str() + R"("})").status, 201);
  const Answer none = claim(otherKey);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  const Answer a = claim();
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string job = jobOf(a.body);
  EXPECT_EQ(a.body, R"({"allow_existing_pgdata":false,"database_id":")" + dbID.str() + R"(","job_id":")" + job +
                        R"(","physical_engine":"native"})"
                        "\n");

  const std::string notClaimed = errorAnswer("basebackup job is not uploading or not claimed by this agent");
  const std::string missing = errorAnswer("basebackup artifact missing or of another size");
  // Nothing stored yet.
  Answer r = report(success(job, 512));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, missing);
  writeFile(jobFile(job), std::string(512, 'b'));
  struct Case {
    std::string body;
    std::string agentKey;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"{", "", 400, errorAnswer("invalid request body")},
      {R"({"job_id":"x"})", "", 400, errorAnswer("invalid job_id")},
      {R"({"job_id":")" + job + R"(","status":"success","size_bytes":512,"lsn_start":"0/2000028"})", "", 400,
       errorAnswer("lsn_end is required for successful basebackup completion")},
      {success(job, 511), "", 409, missing},
      {success(job, 512), otherKey, 409, notClaimed},
      {R"({"job_id":")" + job + R"(","status":"failed","size_bytes":0})", otherKey, 409, notClaimed},
      {success(job, 512, R"(,"checksum":")" + std::string(64, 'c') + "\""), "", 200,
       R"({"status":"uploaded"})"
       "\n"},
      {success(job, 512), "", 409, notClaimed},
  };
  for (const Case& c : cases) {
    r = report(c.body, c.agentKey);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, bytes_uploaded, checksum, lsn_start, lsn_end) FROM "
                               "pitr_basebackups WHERE id = $1::uuid",
                               job),
            "uploaded|512|" + std::string(64, 'c') + "|" + std::to_string(0x2000028) + "|" + std::to_string(0x2000138));
}

TEST_F(BasebackupRoutesTest, FailuresRequeueUntilTheThirdClaim) {
  const std::string job = claimedJob();
  const std::string failed = R"({"job_id":")" + job + R"(","status":"failed","error":"disk full"})";
  for (const char* want : {"pending", "pending", "failed"}) {
    if (status(job) == "pending") ASSERT_EQ(claim().status, 200);
    const Answer r = report(failed);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::string(R"({"status":")") + want + "\"}\n");
  }
  EXPECT_EQ(claim().status, 204);
  // A failure that names stored bytes records them.
  ASSERT_EQ(create(R"({"database_id":")" + dbID.str() + R"("})").status, 201);
  const Answer a = claim();
  const std::string next = jobOf(a.body);
  const Answer r = report(R"({"job_id":")" + next + R"(","status":"failed","size_bytes":0,"bytes_uploaded":42})");
  EXPECT_EQ(r.body, R"({"status":"pending"})"
                    "\n");
  EXPECT_EQ(value<int64_t>("SELECT bytes_uploaded FROM pitr_basebackups WHERE id = $1::uuid", next), 42);
}

}  // namespace
}  // namespace pellomar::api
