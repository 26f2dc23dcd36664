/*
 * Pins the JSON of the backup request claim and of the completion body. Claims are encoded,
 * compared with an exact text, parsed and encoded again, so both directions are held to the same
 * form. A minimal claim then shows the defaults, and broken ones must fail under the parser's
 * prefix.
 */
#include "internal/wire/backup_request.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

TEST(BackupRequestRecords, TheClaimNamesItsTargetOnlyWhenThereIsOne) {
  // The paused flag is not set here, yet the expected JSON carries it as false: controls are
  // written at their defaults too.
  backupRequestClaim hinted{.request_id = "r1",
                            .database_name = "app",
                            .claimed_at = "2026-03-10T12:00:00.25Z",
                            .cancel = true,
                            .priority = "high",
                            .storage_target = backupRequestStorageTarget{"local", "/srv/b", "t/"}};
  backupRequestClaim bare{.request_id = "r2", .database_name = "db", .claimed_at = "2026-03-10T12:00:00Z"};
  struct Case {
    const char* what;
    backupRequestClaim c;
    const char* json;
  } cases[] = {
      {"with a target", hinted,
       R"({"request_id":"r1","database_name":"app","claimed_at":"2026-03-10T12:00:00.25Z","cancel":true,)"
       R"("paused":false,"priority":"high","storage_target":{"kind":"local","path":"/srv/b","prefix":"t/"}})"},
      {"without", bare,
       R"({"request_id":"r2","database_name":"db","claimed_at":"2026-03-10T12:00:00Z","cancel":false,)"
       R"("paused":false,"priority":"normal"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.c);
    EXPECT_EQ(text, c.json);
    auto back = parseBackupRequestClaim(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Equal texts mean that each written field, the target included, survived the parse.
    EXPECT_EQ(encode(*back), text);
  }
  // The agent needs the request and its database; the rest has defaults.
  auto least = parseBackupRequestClaim(R"({"request_id":"r","database_name":"d"})");
  ASSERT_TRUE(least.ok());
  EXPECT_EQ(least->priority, "normal");
  EXPECT_FALSE(least->storage_target);
  // The cases are both names missing, each one missing in turn, a control of the wrong type and a
  // target that is no object.
  for (const char* bad : {"{}", R"({"request_id":"r"})", R"({"database_name":"d"})",
                          R"({"request_id":"r","database_name":"d","cancel":"no"})",
                          R"({"request_id":"r","database_name":"d","storage_target":"local"})"}) {
    auto r = parseBackupRequestClaim(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Position 0 makes this a starts-with test: the prefix has to lead the message whichever check
    // refused the claim.
    EXPECT_EQ(r.error().message().rfind("parse backup request claim: ", 0), 0u) << r.error().message();
  }
}

TEST(BackupRequestRecords, TheCompletionBody) {
  // The initialiser gives success first, as the struct declares it, while the JSON must have the
  // error first.
  EXPECT_EQ(encode(agentCompleteRequest{false, "backup failed"}), R"({"error":"backup failed","success":false})");
  auto r = decodeAgentCompleteRequest(R"({"success":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->error, "");
  // In turn: no JSON at all, an array, a flag sent as text and an error sent as a number.
  for (const char* bad : {"", "[]", R"({"success":"true"})", R"({"error":5})"}) {
    EXPECT_FALSE(decodeAgentCompleteRequest(bad).ok()) << bad;
  }
  EXPECT_EQ(agentBackupRequestCompletePath("abc"), "/api/v1/agent/backup-requests/abc/complete");
}

}  // namespace
}  // namespace pellomar::wire
