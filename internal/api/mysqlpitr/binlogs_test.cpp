// The agents' binlog archive through the real routes and guards: a
// directory target, the same with the console's key provider, and S3 (the
// stand-in, with object lock).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/api/mysqlpitr/mysqlpitr_testing.hpp"
#include "internal/authifadapter/kms_store.hpp"
#include "internal/authifadapter/retention_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/storage/s3_testing.hpp"
#include "test/support/kms_standin.hpp"
#include "test/support/s3_standin.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::errorAnswer;

// Sends binlog files through the agent routes and then compares three things: the answer, the
// stored object and the segment row. The fixture's helpers make the calls as m1 unless another key
// is given, and they change archive dates and retention directly in the database so that clean-up
// can be tested without waiting. The tests start on the directory target and switch to S3 or to
// another key provider where needed. Such a switch affects the uploads that follow it, so the
// order of setup and upload matters in each test.
std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MySQLBinlogRoutesTest : public testing::MySQLPITRRoutesTest {
 protected:
  // The query text is appended after database_id, so it has to begin with an ampersand. An empty
  // key stands for m1's.
  Answer list(const std::string& query = "", const std::string& agentKey = "") {
    return agentCall("GET", "/api/v1/agent/pitr/mysql/binlogs?database_id=" + dbID.str() + query, "",
                     agentKey.empty() ? key : agentKey);
  }
  // The name goes into the path as given, so a test that wants a slash in it has to pass it
  // encoded as %2F.
  Answer download(const std::string& name, std::map<std::string, std::string> headers = {},
                  const std::string& agentKey = "") {
    return agentCall("GET", "/api/v1/agent/pitr/mysql/binlogs/" + name + "?database_id=" + dbID.str(), "",
                     agentKey.empty() ? key : agentKey, std::move(headers));
  }
  Answer cleanup(int days) {
    return agentCall("POST", "/api/v1/agent/pitr/mysql/binlogs/cleanup",
                     R"({"database_id":")" + dbID.str() + R"(","retention_days":)" + std::to_string(days) + "}", key);
  }
  // The path is where the directory target would keep the file. Once the tenant is on S3, it
  // serves to show that nothing was written there.
  std::string file(const std::string& name) { return target.path() + "/" + mysqlBinlogStorageKey(name, tenant, dbID); }
  int64_t rows() {
    return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM mysql_binlog_segments WHERE database_id = $1",
                                        dbID);
  }
  // Every segment row of the database is moved, not just the latest. The date comes from the test
  // clock and the calendar function the route uses for its cutoff, so the day counts line up.
  void archivedDaysAgo(int days) {
    const TimePoint t = platform::base::add_calendar_days_local(clock.now(), -days);
    ASSERT_TRUE(
        pool()
            .exec_params(ctx(), "UPDATE mysql_binlog_segments SET archived_at = $2 WHERE database_id = $1", dbID, t)
            .ok());
  }
  // Goes through the real store; a value of 0 means keep forever.
  void retention(int64_t days) {
    ASSERT_TRUE(core().svc().retention().SetDatabaseRetention(ctx(), tenant, dbID, {.RetentionDays = days}).ok());
  }
};

TEST_F(MySQLBinlogRoutesTest, DirectoryTargetArchivesEachNameOnce) {
  const std::string body(70000, 'b');
  // The first event time has blanks around it and the last one is no time at all; neither may
  // refuse the upload.
  Answer a = putBinlog("mysql-bin.000042", body,
                       {{"X-Binlog-Gtid-First", "u:1"},
                        {"X-Binlog-Gtid-Last", "u:9"},
                        {"X-Binlog-First-Event-At", " 2026-09-23T14:30:00+02:00 "},
                        {"X-Binlog-Last-Event-At", "yesterday"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body, R"({"binlog_file":"mysql-bin.000042","database_id":")" + dbID.str() +
                        R"(","file_seq":42,"gtid_last":"u:9","size_bytes":70000})"
                        "\n");
  EXPECT_EQ(slurpFile(file("mysql-bin.000042")), body);
  struct stat st {};
  ASSERT_EQ(::stat(file("mysql-bin.000042").c_str(), &st), 0);
  // The mask drops the file type bits. The owner may read and write, the group may read, and
  // others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Write-once: the archived name is refused and nothing changes.
  a = putBinlog("mysql-bin.000042", std::string(10, 'x'));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorAnswer("binlog file \\\"mysql-bin.000042\\\" is already archived for this database"));
  EXPECT_EQ(slurpFile(file("mysql-bin.000042")), body);
  // A stored object without its row is written again.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM mysql_binlog_segments WHERE database_id = $1", dbID).ok());
  // It is the row that makes a name taken, so with the row deleted the same upload is accepted
  // although the object is still there.
  EXPECT_EQ(putBinlog("mysql-bin.000042", body).status, 201);

  a = list();
  ASSERT_EQ(a.status, 200) << a.body;
  // The second upload carried no event headers, so its first event is null and the time from the
  // first upload is gone.
  EXPECT_NE(a.body.find(R"("binlog_file":"mysql-bin.000042","file_seq":42,"first_event_at":null)"), std::string::npos)
      << a.body;
  // The time is stored as an instant and listed in UTC: 14:30 at +02:00 comes back as 12:30Z.
  ASSERT_EQ(putBinlog("mysql-bin.000043", "x", {{"X-Binlog-First-Event-At", "2026-09-23T14:30:00+02:00"}}).status, 201);
  a = list("&from_seq=43");
  EXPECT_EQ(a.body.find("000042"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("first_event_at":"2026-09-23T12:30:00Z")"), std::string::npos) << a.body;
  EXPECT_EQ(list("&from_seq=4x").body, errorAnswer("from_seq must be an integer"));

  a = download("mysql-bin.000042");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == body);
  EXPECT_EQ(std::string(a.headers.get("Content-Disposition")), "attachment; filename=\"mysql-bin.000042\"");
  // Both ends of a range are included, so bytes=10-19 is ten bytes, the same as substr(10, 10).
  a = download("mysql-bin.000042", {{"Range", "bytes=10-19"}});
  ASSERT_EQ(a.status, 206);
  EXPECT_EQ(a.body, body.substr(10, 10));
  // The date is taken from an answer and sent back unchanged, so the test does not depend on when
  // the file was written.
  const std::string modified(download("mysql-bin.000042").headers.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(download("mysql-bin.000042", {{"If-Modified-Since", modified}}).status, 304);
  // The name is well formed but was never archived, so it passes the name check and fails at the
  // storage.
  EXPECT_EQ(download("mysql-bin.000044").body, errorAnswer("binlog segment not found in storage"));
}

TEST_F(MySQLBinlogRoutesTest, RefusalsChangeNothing) {
  // The doubled backslash is the JSON escape of the single one in the pattern, since the raw body
  // is compared.
  const std::string bad = R"(must match ^[A-Za-z0-9_-]+\\.[0-9]{6,}$)";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    // Holds a label and not a key: the loop turns "m2" into that agent's key and leaves anything
    // else to the default.
    std::string agentKey;
    int status;
    std::string error;
  } cases[] = {
      {"mysql-bin.000042%2Fx", {}, "", 400, "invalid binlog file name \\\"mysql-bin.000042/x\\\": " + bad},
      {"mysql-bin.42", {}, "", 400, "invalid binlog file name \\\"mysql-bin.42\\\": " + bad},
      {"mysqlbin", {}, "", 400, "invalid binlog file name \\\"mysqlbin\\\": " + bad},
      {"mysql-bin.99999999999999999999",
       {},
       "",
       400,
       "invalid binlog file name \\\"mysql-bin.99999999999999999999\\\": binlog file "
       "\\\"mysql-bin.99999999999999999999\\\" has non-numeric suffix \\\"99999999999999999999\\\": "
       "strconv.ParseInt: parsing \\\"99999999999999999999\\\": value out of range"},
      {"mysql-bin.000001", {{"X-Database-ID", ""}}, "", 400, "X-Database-ID header is required"},
      {"mysql-bin.000001", {{"X-Database-ID", "nope"}}, "", 400, "X-Database-ID must be a valid UUID"},
      {"mysql-bin.000001", {}, "m2", 404, "database not found"},
  };
  // mysql-bin.42 fails the pattern, which wants at least six digits. Twenty nines satisfy it and
  // fail later, when the number is read, hence the longer message.
  for (const Case& c : cases) {
    const Answer a = putBinlog(c.name, "abc", c.headers, c.agentKey == "m2" ? otherKey : "");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, errorAnswer(c.error)) << c.name;
  }
  // One database is m1's but has the wrong engine, the other has the right engine but no agent, so
  // each upload below is refused for one reason.
  const platform::id::UUID pg = database("orders", agent("m1"));
  const platform::id::UUID unbound = database("free", "", "active", "mysql");
  EXPECT_EQ(putBinlog("mysql-bin.000001", "abc", {{"X-Database-ID", pg.str()}}).body,
            errorAnswer("MySQL binlog PITR is only supported for MySQL/MariaDB databases"));
  EXPECT_EQ(putBinlog("mysql-bin.000001", "abc", {{"X-Database-ID", unbound.str()}}).body,
            errorAnswer("database not found"));
  EXPECT_EQ(download("mysql-bin.000042%2Fx").status, 400);
  EXPECT_EQ(list("", otherKey).body, errorAnswer("database not found"));
  EXPECT_EQ(rows(), 0);
  // Not even the tenant's directory was created, so the refusals came before the storage was
  // touched.
  EXPECT_FALSE(std::filesystem::exists(target.path() + "/" + tenant.str() + "/mysql"));
}

TEST_F(MySQLBinlogRoutesTest, EncryptedAtRestAndServedPlain) {
  // Has to come before the upload, since a file is sealed when it is written.
  encryptAtRest(true);
  const std::string body(5000, 'k');
  ASSERT_EQ(putBinlog("mysql-bin.000007", body).status, 201);
  // The stored bytes must differ from the body, and the side file must exist; the download then
  // has to undo the sealing.
  EXPECT_NE(slurpFile(file("mysql-bin.000007")), body);
  EXPECT_TRUE(std::filesystem::exists(file("mysql-bin.000007") + ".kms.json"));
  const Answer a = download("mysql-bin.000007");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body == body);
}

TEST_F(MySQLBinlogRoutesTest, S3TargetPlainAndEncrypted) {
  test::S3StandIn s3;
  useS3(s3);
  const std::string body(3000, 's');
  ASSERT_EQ(putBinlog("mysql-bin.000003", body).status, 201);
  EXPECT_TRUE(s3.object(mysqlBinlogStorageKey("mysql-bin.000003", tenant, dbID)) == body);
  Answer a = download("mysql-bin.000003", {{"Range", "bytes=10-19"}});
  ASSERT_EQ(a.status, 206);
  EXPECT_EQ(a.body, body.substr(10, 10));
  // File 3 is already stored in plain form; the switch applies to what is written after it, which
  // is file 4.
  encryptAtRest(true);
  ASSERT_EQ(putBinlog("mysql-bin.000004", body).status, 201);
  EXPECT_FALSE(s3.object(mysqlBinlogStorageKey("mysql-bin.000004", tenant, dbID)) == body);
  EXPECT_TRUE(download("mysql-bin.000004").body == body);
  EXPECT_EQ(download("mysql-bin.000009").body, errorAnswer("binlog segment not found in storage"));
}

TEST_F(MySQLBinlogRoutesTest, CleanupKeepsWhatRestoresNeed) {
  // Four files of 100 bytes each, so the freed bytes reported later show how many were removed.
  for (const char* n : {"mysql-bin.000010", "mysql-bin.000011", "mysql-bin.000012", "mysql-bin.000013"}) {
    ASSERT_EQ(putBinlog(n, std::string(100, 'c')).status, 201);
  }
  // 40 days lies between the periods used below: too young for a retention of 50 days, old enough
  // for 10.
  archivedDaysAgo(40);
  expectCleanupBodiesRefused("/api/v1/agent/pitr/mysql/binlogs/cleanup", dbID);

  ASSERT_TRUE(core().svc().retention().SetDatabaseLegalHold(ctx(), tenant, dbID, true).ok());
  EXPECT_EQ(cleanup(30).body, errorAnswer("database is under legal hold \u2014 binlog cleanup not permitted"));
  // The hold is lifted again, otherwise the next refusal would come from it and not from the
  // retention.
  ASSERT_TRUE(core().svc().retention().SetDatabaseLegalHold(ctx(), tenant, dbID, false).ok());
  retention(0);
  Answer a = cleanup(30);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorAnswer("database retention is keep-forever \u2014 binlog cleanup not permitted"));
  // The database keeps 50 days: nothing is old enough.
  retention(50);
  // The request for 3 days is raised to the database's 50, and files archived 40 days ago are
  // newer than that cutoff.
  a = cleanup(3);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("delete_errors":0,"deleted":0,"freed_bytes":0,"locked_segments":null)"), std::string::npos)
      << a.body;
  EXPECT_EQ(rows(), 4);

  // The newest base backup before the cutoff starts in file 12 (its
  // coordinate lies between 12 and 13); file 11 cannot be removed (a
  // directory stands in its place) and keeps its row.
  retention(10);
  // 20 days ago is before the 10-day cutoff, so this base decides what stays. The other base is 48
  // hours older and starts in file 10; if it were chosen, file 10 would have to be kept.
  const TimePoint before = platform::base::add_calendar_days_local(clock.now(), -20);
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO mysql_pitr_basebackups (tenant_id, database_id, status, gtid_executed, "
                               "binlog_file, completed_at) VALUES ($1, $2, 'uploaded', 'u:1-5', 'mysql-bin.000012', "
                               "$3), ($1, $2, 'uploaded', 'u:1-2', 'mysql-bin.000010', $4)",
                               tenant, dbID, before, before - std::chrono::hours(48))
                  .ok());
  std::filesystem::remove(file("mysql-bin.000011"));
  // A directory with something inside cannot be removed like a file, so deleting this object
  // fails.
  std::filesystem::create_directories(file("mysql-bin.000011") + "/inside");
  a = cleanup(10);
  ASSERT_EQ(a.status, 200) << a.body;
  // Files 10 and 11 are the candidates. File 10 goes and frees 100 bytes, file 11 counts as the
  // one error, and the answer is still 200.
  EXPECT_NE(a.body.find(R"("delete_errors":1,"deleted":1,"freed_bytes":100,"locked_segments":null)"), std::string::npos)
      << a.body;
  EXPECT_FALSE(std::filesystem::exists(file("mysql-bin.000010")));
  EXPECT_TRUE(std::filesystem::exists(file("mysql-bin.000012")));
  // Four rows less the one for file 10: the rows of 11, 12 and 13 remain.
  EXPECT_EQ(rows(), 3);
}

TEST_F(MySQLBinlogRoutesTest, CleanupKeepsLockedObjectsAndTheirRows) {
  test::S3StandIn s3;
  useS3(s3, true);
  retention(1000);  // written under object lock for 1000 days
  ASSERT_EQ(putBinlog("mysql-bin.000003", "locked").status, 201);
  // One day past the retention makes the segment a candidate. Only the row's date is moved; the
  // object's lock still runs from the upload.
  archivedDaysAgo(1001);
  // The request for 1 day is raised to 1000, and the row is 1001 days old, so the removal is
  // really attempted.
  const Answer a = cleanup(1);
  ASSERT_EQ(a.status, 200) << a.body;
  // A lock is not counted as an error: the key is listed on its own, and nothing is reported as
  // deleted or freed.
  EXPECT_NE(a.body.find(R"("delete_errors":0,"deleted":0,"freed_bytes":0,"locked_segments":[")" +
                        mysqlBinlogStorageKey("mysql-bin.000003", tenant, dbID) + "\"]"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(rows(), 1);
}

// Segments archived on the directory target are still served after the
// tenant moved to a bucket of the S3 test server, beside the ones archived
// there.
TEST_F(MySQLBinlogRoutesTest, SegmentsAreServedFromTheTargetTheyWereArchivedTo) {
  const std::string before(4000, 'd'), after(3000, 'b');
  ASSERT_EQ(putBinlog("mysql-bin.000010", before).status, 201);
  // The target is changed between the two uploads, so file 10 lies in the directory and file 11
  // goes to the bucket.
  auto moved = core().svc().storageTargets().SetS3StorageTarget(ctx(), tenant, storage::testing::s3rver_config());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_EQ(putBinlog("mysql-bin.000011", after).status, 201);
  // Shows that the second upload really went to the new target; otherwise the loop below would
  // prove nothing about the move.
  EXPECT_FALSE(std::filesystem::exists(file("mysql-bin.000011")));
  for (const auto& [name, body] : {std::pair{"mysql-bin.000010", before}, std::pair{"mysql-bin.000011", after}}) {
    SCOPED_TRACE(name);
    const Answer a = download(name);
    EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
    EXPECT_TRUE(a.body == body);
  }
  // A name archived on neither target must still end as not found.
  EXPECT_EQ(download("mysql-bin.000012").body, errorAnswer("binlog segment not found in storage"));
}

// A binlog and a base dump sealed under the local master key stay readable
// after the key provider became AWS KMS (the stand-in), and the ones sealed
// there stay readable after the provider went back to the local key.
TEST_F(MySQLBinlogRoutesTest, TheArchiveIsReadWithTheProviderThatSealedIt) {
  test::FakeKms aws;
  const auto& o = aws.options();
  // Stays alive to the end of the test, because the last reads still unseal what AWS KMS sealed,
  // after the provider is local again.
  const test::FakeKmsEnvironment credentials(aws);
  encryptAtRest(true);
  const std::string local(4000, 'l'), cloud(3000, 'c');
  ASSERT_EQ(putBinlog("mysql-bin.000020", local).status, 201);
  const std::string localBase = uploadedBase("mysql-bin.000020", "0-1-5", "dumped under the local key");
  // Changes the provider for what is sealed from here on; the binlog and the base written above
  // keep their local sealing.
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "aws", aws.endpoint(), o.key_id).ok());
  ASSERT_EQ(putBinlog("mysql-bin.000021", cloud).status, 201);
  const std::string cloudBase = uploadedBase("mysql-bin.000021", "0-1-9", "dumped in the cloud");
  // Run after each change of provider, it reads both binlogs and both bases, so every round covers
  // one item sealed by the current provider and one sealed by the other.
  const auto everyOneReads = [&] {
    for (const auto& [name, body] : {std::pair{"mysql-bin.000020", local}, std::pair{"mysql-bin.000021", cloud}}) {
      SCOPED_TRACE(name);
      const Answer a = download(name);
      EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
      EXPECT_TRUE(a.body == body);
    }
    for (const auto& [id, body] : {std::pair{localBase, std::string("dumped under the local key")},
                                   std::pair{cloudBase, std::string("dumped in the cloud")}}) {
      // The trace names the job, so a failure tells which of the two bases could not be read.
      SCOPED_TRACE(id);
      const Answer a = agentCall("GET", "/api/v1/agent/pitr/mysql/basebackups/" + id + "/download?raw=1", "", key);
      EXPECT_EQ(a.status, 200) << a.body.substr(0, 200);
      EXPECT_EQ(a.body, body);
    }
  };
  {
    SCOPED_TRACE("under AWS KMS");
    everyOneReads();
  }
  // Now the cloud-sealed items are the ones whose provider is no longer the configured one, the
  // reverse of the first round.
  ASSERT_TRUE(core().svc().kms().SetKMSConfig(ctx(), "local", "", "master.key").ok());
  {
    SCOPED_TRACE("back under the local key");
    everyOneReads();
  }
}

}  // namespace
}  // namespace pellomar::api
