// The direct-write routes through the gateway's real route table: which
// agents may write to the target themselves, and the presigned PUTs of S3
// targets, tried against the S3 stand-in.
#include "internal/wire/direct_write.hpp"

#include <gtest/gtest.h>

#include "internal/api/agentgw/backup_road_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/storage_target_store.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::errorAnswer;

class DirectWrite : public testing::PendingBackupTest {
 protected:
  void SetUp() override {
    PendingBackupTest::SetUp();
    if (HasFatalFailure()) return;
    // The base SetUp must have registered "app" by now, as the result is dereferenced unchecked.
    app = *pool().query_value<UUID>(ctx(), "SELECT id FROM databases WHERE name = 'app'");
  }
  // Without headers the call names no host, which the route treats like a call from another
  // machine when the target is local.
  Answer storageTarget(const std::string& agentKey, std::map<std::string, std::string> headers = {}) {
    return agentCall("GET", "/api/v1/agent/storage-target", "", agentKey, std::move(headers));
  }
  Answer presign(const std::string& backup, const std::string& agentKey) {
    return agentCall("GET", wire::agentBackupPresignedURLPath(backup), "", agentKey);
  }
  // The text is pasted in as the SET list and applies to every target of the tenant. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  void setTarget(const std::string& sql) {
    auto n = pool().exec_params(ctx(), "UPDATE storage_targets SET " + sql + " WHERE tenant_id = $1", tenant);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // Counts the console's own entries, those without an actor, for "app" and one reason. Entries
  // for another database or reason do not show up.
  int64_t wormEntries(const std::string& reason) {
    return *pool().query_value<int64_t>(ctx(),
                                        "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND "
                                        "action = 'worm_lock_skipped' AND actor IS NULL AND details->>'reason' = $2 "
                                        "AND details->>'database_id' = $3",
                                        tenant, reason, app.str());
  }

  UUID app;
  test::S3StandIn s3;
};

TEST_F(DirectWrite, EveryRefusalIsTheServersOwnNotFound) {
  // A path that has no route supplies the answer that each refusal must match.
  const Answer missingRoute = agentCall("GET", "/api/v1/agent/no-such-route", "", key);
  ASSERT_EQ(missingRoute.status, 404);
  const std::map<std::string, std::string> onHost = {{"X-Agent-Hostname", consoleHostUpper()}};
  // The first three cases name the console's own host, so the refusal can come only from the
  // arranged target. The last three leave the target alone and vary only the host name.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"no active target", [&] { setTarget("active = false"); }, onHost},
      {"a target that encrypts at rest", [&] { setTarget("kms = true"); }, onHost},
      {"a bucket with object lock", [&] { useS3(s3, true); }, onHost},
      {"a local target asked for from another host", [] {}, {{"X-Agent-Hostname", "db7.example"}}},
      {"a local target asked for without a host name", [] {}, {}},
      {"a local target asked for with a blank host name", [] {}, {{"X-Agent-Hostname", "  "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from a local target, because an earlier one may have switched
    // encryption on or moved the tenant to S3.
    auto saved = core().svc().storageTargets().SetStorageTarget(ctx(), tenant, "local", target.path());
    ASSERT_TRUE(saved.ok() && saved->Target);
    // This has to run before arrange, which sets these same columns for the cases that need them.
    setTarget("kms = false, s3_object_lock_enabled = NULL");
    c.arrange();
    const Answer a = storageTarget(key, c.headers);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
    EXPECT_EQ(a.body, missingRoute.body);
    EXPECT_EQ(a.headers.get("Content-Type"), missingRoute.headers.get("Content-Type"));
    EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(DirectWrite, TheTargetIsDescribedToAgentsThatMayWriteThere) {
  // The blanks around the host name are ignored when it is matched, while the blank-only name in
  // the test above counts as no name.
  const Answer local = storageTarget(key, {{"X-Agent-Hostname", " " + consoleHostUpper() + " "}});
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(local.headers.get("Cache-Control"), "no-store");
  // The whole body is compared, so a local target must show neither S3 fields nor a false
  // s3_presigned_available.
  EXPECT_EQ(local.body, R"({"configured":true,"type":"local","storage_prefix":")" + tenant.str() +
                            R"(/","config":{"type":"local","base_path":")" + target.path() + "\"}}\n");

  // S3 without object lock: any agent may write through presigned PUTs,
  // and the answer carries the bucket but never its keys.
  useS3(s3, false);
  // The two keys get texts that occur nowhere else, so that searching the answer for them means
  // something.
  setTarget("s3_region = 'eu-central-1', s3_access_key = 'AKIA-NEVER-SENT', s3_secret_key = 'secret-never-sent'");
  // No host name is sent: for S3 it does not matter where the agent runs.
  const Answer bucket = storageTarget(key);
  ASSERT_EQ(bucket.status, 200) << bucket.body;
  EXPECT_EQ(bucket.body, R"({"configured":true,"type":"s3","storage_prefix":")" + tenant.str() +
                             R"(/","s3_presigned_available":true,"config":{"type":"s3","s3_endpoint":")" +
                             s3.endpoint() + R"(","s3_bucket":")" + s3.bucket() + R"(","s3_region":"eu-central-1"}})" +
                             "\n");
  EXPECT_EQ(bucket.body.find("NEVER-SENT"), std::string::npos);
  EXPECT_EQ(bucket.body.find("never-sent"), std::string::npos);

  // Without the agent's own key the guard answers.
  EXPECT_EQ(storageTarget("").status, 401);
}

TEST_F(DirectWrite, APresignedPutStoresTheArtifactUnderItsKey) {
  // Whether the bucket has object lock is left unknown here, neither true nor false. The URL then
  // comes without retention, and no skipped lock is written to the audit log.
  useS3(s3, std::nullopt);
  const Answer a = presign(id, key);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  auto url = wire::parseAgentPresignedURLResponse(a.body);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url->object_key, objectKey(id));
  // Exact equality works only because the fixture's clock does not move between the request and
  // this line.
  EXPECT_EQ(url->expires_at, clock.now() + std::chrono::minutes(30));
  // The expiry is compared in the nanosecond format, whereas retain_until uses the plain one.
  EXPECT_NE(a.body.find(R"("expires_at":")" + platform::text::format_rfc3339_nano(url->expires_at) + "\""),
            std::string::npos);
  EXPECT_FALSE(url->retention);
  EXPECT_EQ(a.body.find("retention_mode"), std::string::npos);
  EXPECT_EQ(a.body.find("retain_until"), std::string::npos);
  EXPECT_EQ(a.body.find("\"header\""), std::string::npos);
  // Escaped separators are ordinary JSON, and parsing turns them back, so the URL used below is
  // complete.
  EXPECT_EQ(a.body.find('&'), std::string::npos) << "the URL's separators are escaped";

  platform::http::Client http;
  platform::http::ClientRequest put{.method = "PUT", .url = url->url, .body = "artifact bytes"};
  auto sent = http.send(ctx(), put);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->status, 200) << sent->body;
  EXPECT_TRUE(s3.object(objectKey(id)) == std::string("artifact bytes"));
  EXPECT_EQ(wormEntries("retention_days_zero") + wormEntries("retention_lookup_failed"), 0);
}

TEST_F(DirectWrite, ObjectLockHeadersAreSignedIntoTheURL) {
  test::InZone utc("UTC0");
  useS3(s3, true);
  setTarget("worm_retention_mode = 'COMPLIANCE'");
  const Answer a = presign(id, key);
  ASSERT_EQ(a.status, 200) << a.body;
  auto url = wire::parseAgentPresignedURLResponse(a.body);
  ASSERT_TRUE(url.ok()) << url.error().message();
  // Thirty days are 720 hours, counted from the fixture's clock at signing and not from the start
  // of the backup.
  const std::string until = platform::text::format_rfc3339(clock.now() + std::chrono::hours(24 * 30));
  EXPECT_TRUE(url->retention);
  EXPECT_EQ(url->retention_mode, "COMPLIANCE");
  EXPECT_EQ(url->retain_until, until);
  // The header must carry the very same date text as retain_until, since the agent has to repeat
  // the signed values exactly.
  const std::map<std::string, std::vector<std::string>> signedHeaders = {
      {"X-Amz-Object-Lock-Mode", {"COMPLIANCE"}}, {"X-Amz-Object-Lock-Retain-Until-Date", {until}}};
  EXPECT_EQ(url->header, signedHeaders);

  // The URL holds only with the headers it signed.
  platform::http::Client http;
  // The lock headers are left out on purpose; the signature covers them, so the PUT is refused.
  auto bare = http.send(ctx(), {.method = "PUT", .url = url->url, .body = "x"});
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_EQ(bare->status, 403) << bare->body;

  // A database that keeps its backups forever gets no lock, and the
  // console says so once per URL.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE databases SET retention_days = 0 WHERE id = $1", app).ok());
  // The same backup can be signed again, as signing does not change its pending state.
  const Answer unlocked = presign(id, key);
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_FALSE(wire::parseAgentPresignedURLResponse(unlocked.body)->retention);
  // Exactly one entry: the first URL was locked and wrote none, the second wrote its own.
  EXPECT_EQ(wormEntries("retention_days_zero"), 1);
}

TEST_F(DirectWrite, PresignedURLsOnlyForTheCallersPendingBackupOnS3) {
  // The target is still the local directory, and presigned URLs exist only for S3.
  const Answer local = presign(id, key);
  EXPECT_EQ(local.status, 409);
  EXPECT_EQ(local.body, errorAnswer("no S3 storage target configured"));

  // From here on the target would allow signing, so each refusal below comes from the backup or
  // the agent.
  useS3(s3, false);
  // Another agent's backup gets the same answer as an unknown one, so the caller cannot learn that
  // it exists.
  struct Case {
    const char* what;
    std::string backup;
    std::string agentKey;
    int status;
    std::string body;
  } cases[] = {
      {"not a UUID", "not-a-uuid", key, 400, errorAnswer("invalid backup id")},
      {"unknown backup", UUID::random()->str(), key, 404, errorAnswer("backup not found")},
      {"another agent's backup", id, otherKey, 404, errorAnswer("backup not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = presign(c.backup, c.agentKey);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  }

  // Reporting the backup as failed ends its pending state. The 409 that follows has a different
  // text from the one for a missing S3 target.
  ASSERT_EQ(complete(report(id, "failed", 0), key).status, 200);
  const Answer done = presign(id, key);
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(done.body, errorAnswer("backup is not accepting uploads"));

  // A new pending backup, started before the agent is paused, leaves the agent's state as the only
  // ground for refusal.
  const std::string fresh = proceed("app", key);
  ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), agent("m1"), "paused", tenant).ok());
  const Answer paused = presign(fresh, key);
  EXPECT_EQ(paused.status, 403);
  EXPECT_EQ(paused.body, errorAnswer("agent not active"));
}

}  // namespace
}  // namespace pellomar::api
