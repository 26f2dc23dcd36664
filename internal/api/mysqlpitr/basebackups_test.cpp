// The agents' MySQL base dumps through the real routes and guards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/api/mysqlpitr/mysqlpitr_testing.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::errorAnswer;
using testing::find;

// Walks a base dump job through its states over HTTP: create leaves it pending, claim moves it to
// uploading, upload stores the bytes, and complete ends it as uploaded or failed. The helpers each
// make one agent call and take the agent's key, so a test chooses who is asking, while status
// reads the row behind the routes. The calls depend on their order: an upload before the claim and
// a download before the report are both refused with 409. Later tests cover lost claim answers,
// failed dumps, foreign databases and encryption at rest.
class MySQLBasebackupRoutesTest : public testing::MySQLPITRRoutesTest {
 protected:
  Answer create(const platform::id::UUID& db, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/basebackups", R"({"database_id":")" + db.str() + R"("})",
                     agentKey);
  }
  Answer claim(const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/basebackups/claim", "{}", agentKey);
  }
  Answer upload(const std::string& id, const std::string& body, const std::string& agentKey) {
    return agentCall("PUT", "/api/v1/agent/pitr/mysql/basebackups/" + id + "/upload", body, agentKey,
                     {{"Content-Type", "application/octet-stream"}});
  }
  Answer complete(const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/basebackups/complete", body, agentKey);
  }
  // The size is a parameter so that a test can report a wrong one. The checksum is a fixed run of
  // 64 letters, not computed from the dump. Text in more lands right before the closing brace, so
  // it has to begin with a comma.
  static std::string success(const std::string& id, int64_t size, const std::string& more = "") {
    return R"({"job_id":")" + id + R"(","status":"success","size_bytes":)" + std::to_string(size) + R"(,"checksum":")" +
           std::string(64, 'e') +
           R"(","gtid_executed":"u:1-9","binlog_file":"mysql-bin.000003",)"
           R"("binlog_pos":154)" +
           more + "}";
  }
  std::string status(const std::string& id) {
    return value<std::string>("SELECT status FROM mysql_pitr_basebackups WHERE id = $1::uuid", id);
  }
};

TEST_F(MySQLBasebackupRoutesTest, CreateClaimUploadCompleteDownload) {
  Answer a = create(dbID, key);
  ASSERT_EQ(a.status, 201) << a.body;
  // The id is made by the server, so it is read from the answer and put back into the expected
  // body. The raw string needs the re delimiter because the pattern itself contains a parenthesis
  // followed by a quote. The leading quote keeps the pattern from matching inside "database_id".
  const std::string id = find(a.body, R"re("id":"([0-9a-f-]{36})")re");
  EXPECT_EQ(a.body, R"({"database_id":")" + dbID.str() + R"(","id":")" + id +
                        R"(","status":"pending"})"
                        "\n");
  // The first job is still pending, so a second one for the same database is a conflict.
  a = create(dbID, key);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorAnswer("a MySQL basebackup job for this database is already pending or in progress"));
  // Nobody has claimed the job yet, so its bytes are refused. In the expected text the quotes
  // around pending carry a backslash because the body is compared as raw JSON.
  a = upload(id, "early", key);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorAnswer("MySQL basebackup job is in status \\\"pending\\\" \u2014 must be 'uploading' to "
                                "accept upload"));

  // m2 is not the database's agent: nothing to claim.
  EXPECT_EQ(claim(otherKey).status, 204);
  a = claim(key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"database_id":")" + dbID.str() + R"(","job_id":")" + id +
                        R"(","logical_engine":"mysqldump","schema_name":"shop"})"
                        "\n");
  // The job is already uploading, and a claim without a token does not hand it out a second time.
  EXPECT_EQ(claim(key).status, 204);

  const std::string dump(4096, 'd');
  // A foreign agent's upload is answered as if the job did not exist, while its report further
  // down gets a 409.
  EXPECT_EQ(upload(id, dump, otherKey).body, errorAnswer("MySQL basebackup job not found"));
  a = upload(id, dump, key);
  ASSERT_EQ(a.status, 201) << a.body;
  // The key comes from the function the production code uses, so the test follows a change of the
  // storage layout.
  const std::string objectKey = mysqlBasebackupStorageKey(tenant, dbID, *platform::id::UUID::parse(id));
  EXPECT_EQ(a.body, R"({"bytes":4096,"job_id":")" + id + R"(","storage_key":")" + objectKey +
                        R"("})"
                        "\n");

  // Reports: only the claimant, only with a GTID set, a checksum and the
  // stored size.
  struct Case {
    std::string body;
    std::string agentKey;
    int status;
    std::string error;
  } cases[] = {
      {R"({"job_id":"x"})", key, 400, "invalid job_id"},
      {R"({"job_id":")" + id + R"(","status":"success"})", key, 400, "missing gtid_executed"},
      {success(id, 4096), otherKey, 409, "MySQL basebackup job is not uploading or not claimed by this agent"},
      {success(id, 4095), key, 400, "basebackup artifact missing or size mismatch"},
      {R"({"job_id":")" + id + R"(","status":"success","size_bytes":4096,"checksum":"ABC","gtid_executed":"u:1"})", key,
       400, "basebackup artifact missing or size mismatch"},
  };
  // None of the refused reports may move the job, which the status check after the loop confirms.
  // The stored dump has 4096 bytes, so a report of 4095 fails on size, while the one with checksum
  // ABC has the right size and gets the same answer.
  for (const Case& c : cases) {
    a = complete(c.body, c.agentKey);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, errorAnswer(c.error)) << c.body;
  }
  EXPECT_EQ(status(id), "uploading");
  // The bytes are stored by now, but without an accepted report the job is still uploading and
  // cannot be downloaded.
  a = agentCall("GET", "/api/v1/agent/pitr/mysql/basebackups/" + id + "/download", "", key);
  EXPECT_EQ(a.status, 409);

  // The same agent's correct report still goes through, so the refused ones did not cost it the
  // claim.
  a = complete(success(id, 4096), key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":"uploaded"})"
                    "\n");
  // concat_ws leaves out NULL columns, so a value that was not stored shows up as a missing part
  // of the string.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', gtid_executed, binlog_file, binlog_pos, bytes_uploaded) FROM "
                               "mysql_pitr_basebackups WHERE id = $1::uuid",
                               id),
            "u:1-9|mysql-bin.000003|154|4096");
  // An uploaded job is finished: repeating the very same report is a conflict, not a second
  // success.
  EXPECT_EQ(complete(success(id, 4096), key).status, 409);

  const std::string path = "/api/v1/agent/pitr/mysql/basebackups/" + id + "/download";
  // Here raw=true does not ask for the bytes: the answer is JSON with the address to fetch, which
  // carries raw=1.
  a = agentCall("GET", path + "?raw=true", "", key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"download_url":")" + path +
                        R"(?raw=1","expires_at":""})"
                        "\n");
  a = agentCall("GET", path + "?raw=1", "", key);
  ASSERT_EQ(a.status, 200) << a.body;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 4096-byte strings.
  EXPECT_TRUE(a.body == dump);
  EXPECT_EQ(std::string(a.headers.get("Content-Disposition")),
            "attachment; filename=\"pellomar_mysql_basebackup_" + id + ".pnpb\"");
  a = agentCall("GET", path + "?raw=1", "", key, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(agentCall("GET", path + "?raw=1", "", otherKey).body, errorAnswer("MySQL basebackup job not found"));
}

// The answer to a claim lost on the way leaves the job uploading under an
// agent that never heard of it: asked again with the same token, the agent
// gets that job back, and only that one; another token, or none, gets the
// next job as before, and no other agent gets it.
TEST_F(MySQLBasebackupRoutesTest, AClaimAskedAgainWithItsTokenGetsTheJobWhoseAnswerWasLost) {
  // EXPECT_EQ is used because ASSERT_EQ returns without a value and does not compile in a lambda
  // that returns a string.
  const auto created = [&](const platform::id::UUID& db, const std::string& agentKey) {
    const Answer a = create(db, agentKey);
    EXPECT_EQ(a.status, 201) << a.body;
    return find(a.body, R"re("id":"([0-9a-f-]{36})")re");
  };
  // Each job gets a database of its own, since a second open job for one database would be
  // refused.
  QueuedJobs jobs;
  jobs.lost = created(dbID, key);
  jobs.forM2 = created(database("theirs", agent("m2"), "active", "mysql"), otherKey);
  jobs.later = created(database("orders", agent("m1"), "active", "mariadb"), key);
  jobs.forOlder = created(database("stock", agent("m1"), "active", "mysql"), key);
  const std::string path = "/api/v1/agent/pitr/mysql/basebackups/claim";
  expectTheLostJobHandedOutAgain(path, jobs);
  // A failed ASSERT inside the helper leaves only the helper, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', status, claimed_by, claim_token) FROM mysql_pitr_basebackups "
                               "WHERE id = $1::uuid",
                               jobs.lost),
            "uploading|" + agent("m1") + "|t1");
  // Reporting the lost job as failed closes it, so it is no longer waiting to be handed back when
  // the last claims are made.
  ASSERT_EQ(complete(R"({"job_id":")" + jobs.lost + R"(","status":"failed","error":"dump failed"})", key).status, 200);
  expectNothingMoreToClaim(path);
}

TEST_F(MySQLBasebackupRoutesTest, FailureReportsAndForeignDatabases) {
  // This database is made without naming an engine and belongs to m1, so the engine is what gets
  // it refused, not the binding.
  const platform::id::UUID pg = database("orders", agent("m1"));
  EXPECT_EQ(create(pg, key).body, errorAnswer("MySQL binlog PITR is only supported for MySQL/MariaDB databases"));
  EXPECT_EQ(create(dbID, otherKey).body, errorAnswer("database not found"));
  // A database bound to no agent gets the same answer as one bound to another agent.
  EXPECT_EQ(create(database("free", "", "active", "mariadb"), key).body, errorAnswer("database not found"));
  Answer a = create(dbID, key);
  const std::string id = find(a.body, R"re("id":"([0-9a-f-]{36})")re");
  // The claim has to come first, because a report is accepted from the claimant of an uploading
  // job.
  ASSERT_EQ(claim(key).status, 200);
  // Only "success" exactly is one.
  a = complete(R"({"job_id":")" + id + R"(","status":"SUCCESS","error":"dump failed"})", key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":"failed"})"
                    "\n");
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(value<std::string>("SELECT error_message FROM mysql_pitr_basebackups WHERE id = $1::uuid", id),
            "dump failed");
  // A failed job no longer blocks a new one.
  EXPECT_EQ(create(dbID, key).status, 201);
}

TEST_F(MySQLBasebackupRoutesTest, EncryptedAtRest) {
  // Encryption is switched on before the upload because the dump is sealed when it is written.
  encryptAtRest(true);
  const std::string id = uploadedBase("mysql-bin.000001", "u:1-3", std::string(3000, 'z'));
  const std::string file =
      target.path() + "/" + mysqlBasebackupStorageKey(tenant, dbID, *platform::id::UUID::parse(id));
  // The side file next to the object shows that the dump was sealed; the download below must still
  // return the plain bytes.
  EXPECT_TRUE(std::filesystem::exists(file + ".kms.json"));
  EXPECT_EQ(status(id), "uploaded");
  const Answer a = agentCall("GET", "/api/v1/agent/pitr/mysql/basebackups/" + id + "/download?raw=1", "", key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == std::string(3000, 'z'));
}

}  // namespace
}  // namespace pellomar::api
