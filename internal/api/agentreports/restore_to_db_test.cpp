// The agent routes of a restore into a new database, over the real route
// table and a migrated console database.
#include <gtest/gtest.h>

#include "internal/api/agentreports/agentreports_testing.hpp"

namespace pellomar::api::testing {
namespace {

// Gives each test a database "sales" with a backup made by agent a1. Jobs are inserted directly as
// rows, while claims and completions go through the HTTP routes.
class RestoreToDB : public AgentReportTest {
 protected:
  void SetUp() override {
    AgentReportTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the inserts below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    sales = database("sales", "");
    salesBackup = backup(sales, agent("a1"));
  }
  // Names no status, so the row starts with the column's default, which the claim route accepts as
  // pending. Without a backup, b is bound as NULL.
  UUID job(const UUID& db, const std::string& name, const std::string& target, std::optional<UUID> b) {
    return value<UUID>(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, backup_id) "
        "VALUES ($1, $2, $3, 'postgresql', $4, $5) RETURNING id",
        tenant, db, name, target, b);
  }
  Answer claim(const char* key) { return agentCall("POST", "/api/v1/agent/restore-to-db/claim", "{}", key); }
  // Takes the id as text rather than as a UUID, so a test can also send a malformed one.
  Answer complete(const std::string& id, const std::string& body, const char* key) {
    return agentCall("POST", "/api/v1/agent/restore-to-db/" + id + "/complete", body, key);
  }
  UUID sales, salesBackup;
};

TEST_F(RestoreToDB, AJobIsHandedOutOnceAndOnlyToAnAgentItsDatabaseAllows) {
  // The job of a2's database is inserted first, so a1's claim below has to pass over an older job
  // it may not have. In the opposite order the test would pass even if the claim ignored the
  // database's agent.
  const UUID theirs = database("theirs", agent("a2"));
  const UUID forA2 = job(theirs, "theirs", "theirs_copy", std::nullopt);
  const UUID forAny = job(sales, "sales", "sales_copy", salesBackup);
  // The jsonb type does not keep the order of keys, yet the answer below is compared byte for byte
  // with version, table_count and tables in this order. The order therefore has to come from how
  // the handler writes the manifest, not from the column.
  exec("UPDATE backups SET row_count_manifest = $2::jsonb WHERE id = $1", salesBackup,
       R"({"version":1,"table_count":1,"tables":[{"schema":"s","table":"t","rows":2}]})");

  const Answer first = claim(kKey1);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(first.body, R"({"job_id":")" + forAny.str() + R"(","database_id":")" + sales.str() +
                            R"(","database_name":"sales","engine":"postgresql","target_name":"sales_copy",)"
                            R"("backup_id":")" +
                            salesBackup.str() + R"(","backup_download_url":"/api/v1/agent/backups/)" +
                            salesBackup.str() +
                            R"(/download","row_count_manifest":{"version":1,"table_count":1,"tables":)"
                            R"([{"schema":"s","table":"t","rows":2}]}})"
                            "\n");
  // The job for a2 is still pending at this point, so 204 means that a1 may not have it, not that
  // the table is empty.
  const Answer none = claim(kKey1);
  EXPECT_EQ(none.status, 204) << "the job of a2's database is not handed to a1";
  EXPECT_EQ(none.body, "");
  const Answer second = claim(kKey2);
  ASSERT_EQ(second.status, 200) << second.body;
  // Matching both nulls side by side up to the closing brace shows that nothing stands between
  // them and that the manifest is the last member.
  EXPECT_NE(second.body.find(R"("backup_id":null,"row_count_manifest":null})"), std::string::npos) << second.body;
  EXPECT_EQ(second.body.find("backup_download_url"), std::string::npos);
  EXPECT_NE(second.body.find(forA2.str()), std::string::npos);
  EXPECT_EQ(claim(kKey2).status, 204) << "each job once";
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/restore-to-db/claim", "{}", "").status, 401);
}

// Sends a series of reports against one claimed job, then checks the row and the audit log they
// leave behind, and finally reports a failure for a second job.
TEST_F(RestoreToDB, OnlyTheClaimantCompletesTheJobAndOnlyOnce) {
  const UUID id = job(sales, "sales", "sales_copy", salesBackup);
  ASSERT_EQ(claim(kKey1).status, 200);
  const std::string ok = R"({"success":true,"error":"","table_count":2,"total_rows":12})";
  const std::string notRunning =
      R"({"error":"restore-to-db job is not running, not found, or not owned by this tenant"})"
      "\n";
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    const char* key;
    int status;
    std::string answer;
  };
  // The order matters, because the cases share one job. The five rejected reports come first and
  // must leave it running, or the claimant's own report would get 409 instead of 200. The last
  // case then meets a job that has ended.
  const Case cases[] = {
      {"not a UUID", "12", ok, kKey1, 400, "{\"error\":\"invalid job ID\"}\n"},
      {"not JSON", id.str(), "{", kKey1, 400, "{\"error\":\"invalid request body\"}\n"},
      {"a negative count", id.str(), R"({"success":true,"total_rows":-1})", kKey1, 400,
       "{\"error\":\"invalid request body\"}\n"},
      {"another agent", id.str(), ok, kKey2, 409, notRunning},
      {"an unknown job", UUID::random()->str(), ok, kKey1, 409, notRunning},
      {"the claimant", id.str(), ok, kKey1, 200, "{\"status\":\"success\"}\n"},
      {"a second completion", id.str(), R"({"success":false,"error":"late"})", kKey1, 409, notRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = complete(c.id, c.body, c.key);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // concat_ws skips NULL but keeps empty strings, so the two bars after "success" show that
  // error_message was stored as an empty string; a NULL would give "success|2|12|t". The row also
  // shows that the late report, with its error "late", changed nothing.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, error_message, table_count, total_rows, "
                               "completed_at IS NOT NULL) FROM restore_to_db_jobs WHERE id = $1",
                               id),
            "success||2|12|t");
  // The other agent's rejected report carried the same body, so an entry written for it would have
  // the same details and raise the count to 2. Comparing as jsonb ignores key order and spacing.
  EXPECT_EQ(
      value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = "
                     "'restore_to_db.completed' AND actor IS NULL AND details = $2::jsonb",
                     tenant,
                     R"({"job_id":")" + id.str() + R"(","success":true,"error":"","table_count":2,"total_rows":12})"),
      1);

  // The first job has ended, so the failure case needs a job of its own, claimed before it can be
  // completed.
  const UUID failed = job(sales, "sales", "sales_other", salesBackup);
  ASSERT_EQ(claim(kKey1).status, 200);
  const Answer f = complete(failed.str(), R"({"success":false,"error":"restore failed: x"})", kKey1);
  EXPECT_EQ(f.body, "{\"status\":\"failed\"}\n");
  // COALESCE makes the missing count visible: concat_ws would drop a NULL without a trace. The
  // result "null" shows that a count the agent left out is stored as NULL and not as 0.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, error_message, COALESCE(table_count::text, 'null')) "
                               "FROM restore_to_db_jobs WHERE id = $1",
                               failed),
            "failed|restore failed: x|null");
}

// The answer to a claim lost on the way leaves the job running under an
// agent that never heard of it: asked again with the same token, the agent
// gets that job back, and only that one; no other token, and no other
// agent, gets it.
TEST_F(RestoreToDB, AClaimAskedAgainWithItsTokenGetsTheJobWhoseAnswerWasLost) {
  const UUID lost = job(sales, "sales", "sales_copy", salesBackup);
  // Gives the second agent something to claim. With only one job, its claim would end in 204 and
  // not show that the same token under another key starts a claim of its own.
  const UUID next = job(sales, "sales", "sales_next", salesBackup);
  const auto claimWith = [&](const std::string& token, const char* key) {
    return agentCall("POST", "/api/v1/agent/restore-to-db/claim", R"({"claim_token":")" + token + R"("})", key);
  };
  const Answer first = claimWith("t1", kKey1);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_NE(first.body.find(lost.str()), std::string::npos) << first.body;
  const Answer other = claimWith("t1", kKey2);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.body.find(next.str()), std::string::npos) << "another agent's claim takes the next job";
  const Answer again = claimWith("t1", kKey1);
  ASSERT_EQ(again.status, 200) << "the job whose answer was lost is handed out again";
  // Equal bodies mean the whole job is handed out again, download path included, so the agent can
  // start from the repeated answer alone.
  EXPECT_EQ(again.body, first.body);
  // Settled: once the job ended, the token hands out nothing.
  ASSERT_EQ(complete(lost.str(), R"({"success":true,"table_count":1,"total_rows":2})", kKey1).status, 200);
  // By now the first job has ended and the other is running under the second agent, so neither the
  // old token nor the fresh one below has anything to find.
  EXPECT_EQ(claimWith("t1", kKey1).status, 204);
  EXPECT_EQ(claimWith("t2", kKey1).status, 204);
  // Bodies an older agent sends, and one that is no request.
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/restore-to-db/claim", "", kKey1).status, 204);
  // An empty body passes as a claim without a token, but broken JSON and a token that is not a
  // string are refused with 400 rather than treated as having no token.
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/restore-to-db/claim", "{", kKey1).status, 400);
  EXPECT_EQ(agentCall("POST", "/api/v1/agent/restore-to-db/claim", R"({"claim_token":3})", kKey1).status, 400);
}

}  // namespace
}  // namespace pellomar::api::testing
