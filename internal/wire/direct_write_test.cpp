/*
 * Holds the storage target and presigned URL answers to their exact JSON text and takes them
 * through encode, parse and encode again. The second encoding must equal the first, which shows
 * that the reader and the writer agree on the fields that are set. Bad bodies must fail with the
 * prefix that names the answer being parsed; what follows the prefix is left open, so the wording
 * of single errors may change without touching these tests.
 */
#include "internal/wire/direct_write.hpp"

#include <gtest/gtest.h>

#include "internal/platform/text/time.hpp"
#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

// The three cases go from a local target through an S3 target to a wholly empty record, which
// shows the smallest text the writer can produce.
TEST(DirectWriteRecords, TheStorageTargetAnswerLeavesOutWhatIsEmpty) {
  agentStorageTargetResponse local{.configured = true,
                                   .type = "local",
                                   .storage_prefix = "7e57e57e-0000-4000-8000-000000000001/",
                                   .config = {.type = "local", .base_path = "/srv/backups"}};
  // Sets the flags and texts that the local target leaves out, so that the place of each in the
  // key order is pinned too.
  agentStorageTargetResponse s3{
      .configured = true,
      .type = "s3",
      .storage_prefix = "t/",
      .retention_mode = "COMPLIANCE",
      .s3_presigned_available = true,
      .config = {
          .type = "s3", .s3_endpoint = "s3.example:9000", .s3_bucket = "b", .s3_region = "eu-1", .s3_use_ssl = true}};
  struct Case {
    const char* what;
    agentStorageTargetResponse r;
    const char* json;
  } cases[] = {
      {"local", local,
       R"({"configured":true,"type":"local","storage_prefix":"7e57e57e-0000-4000-8000-000000000001/",)"
       R"("config":{"type":"local","base_path":"/srv/backups"}})"},
      {"s3", s3,
       R"({"configured":true,"type":"s3","storage_prefix":"t/","retention_mode":"COMPLIANCE",)"
       R"("s3_presigned_available":true,"config":{"type":"s3","s3_endpoint":"s3.example:9000","s3_bucket":"b",)"
       R"("s3_region":"eu-1","s3_use_ssl":true}})"},
      {"empty", {}, R"({"configured":false,"config":{"type":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.r);
    EXPECT_EQ(text, c.json);
    auto back = parseAgentStorageTargetResponse(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The records are compared through their text, which stands in for an equality operator.
    EXPECT_EQ(encode(*back), text);
  }
  // Each body breaks at a different level: no JSON, no object, a wrong type at the top, a config
  // that is a list, and a wrong type inside the config. The number 1 doesn't pass for true.
  for (const char* bad : {"", "[]", R"({"configured":"yes"})", R"({"config":[]})", R"({"config":{"s3_use_ssl":1}})"}) {
    auto r = parseAgentStorageTargetResponse(bad);
    // ASSERT leaves the test at the first body that parses, because the next line needs an error
    // to look at.
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parse storage target answer: ", 0), 0u) << r.error().message();
  }
}

// What agents read from earlier answers survives a round trip, and this
// console's answers, which set none of it, stay as they were.
TEST(DirectWriteRecords, TheStorageTargetAnswerKeepsWhatAgentsReadBeyondThisConsole) {
  agentStorageTargetResponse r{.configured = true, .type = "sftp", .storage_prefix = "t/"};
  // The password is not set, so it must stay out of the text while the SFTP keys around it are
  // written.
  r.config = {.type = "sftp",
              .s3_auto_create_bucket = true,
              .sftp_host = "backup.example",
              .sftp_port = 2222,
              .sftp_user = "u",
              .sftp_key_file = "/k",
              .sftp_base_path = "/b",
              .sftp_host_key = "ssh-ed25519 AAA"};
  r.retention_days = 30;
  r.backup_interval_hours = 24;
  r.target_revision = "rev-7";
  const std::string text = encode(r);
  auto back = parseAgentStorageTargetResponse(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // An equal text alone would also pass if both directions dropped the same key, so the port, the
  // days and the revision are checked by value below.
  EXPECT_EQ(encode(*back), text);
  EXPECT_EQ(back->config.sftp_port, 2222);
  EXPECT_EQ(back->retention_days, 30);
  EXPECT_EQ(back->target_revision, "rev-7");
  // With none of the extra fields set, the zeros and the empty texts must leave no trace in the
  // answer.
  EXPECT_EQ(encode(agentStorageTargetResponse{.configured = true, .type = "local", .config = {.type = "local"}}),
            R"({"configured":true,"type":"local","config":{"type":"local"}})");

  // 70000 and -1 lie on either side of the range 0 to 65535, and "22" would be a good port but is
  // a text. The other bodies give a known key a value of the wrong type.
  for (const char* bad :
       {R"({"config":{"sftp_port":70000}})", R"({"config":{"sftp_port":-1}})", R"({"config":{"sftp_port":"22"}})",
        R"({"config":{"sftp_host":1}})", R"({"config":{"s3_auto_create_bucket":"yes"}})", R"({"retention_days":"30"})",
        R"({"target_revision":7})"}) {
    auto a = parseAgentStorageTargetResponse(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_EQ(a.error().message().rfind("parse storage target answer: ", 0), 0u) << a.error().message();
  }
}

TEST(DirectWriteRecords, ThePresignedAnswerCarriesItsSignedHeaders) {
  // The half second shows that a fraction survives and is written as .5, without zeros to fill up
  // nine digits.
  const TimePoint expires = *platform::text::parse_rfc3339("2026-03-10T12:30:00.5Z");
  agentPresignedURLResponse locked{.url = "http://s3/b/k?X-Amz-Date=1&X-Amz-Signature=<x>",
                                   .object_key = "t/k.backup",
                                   .expires_at = expires,
                                   .retention = true,
                                   .retention_mode = "GOVERNANCE",
                                   .retain_until = "2026-04-09T12:00:00Z",
                                   .header = {{"X-Amz-Object-Lock-Mode", {"GOVERNANCE"}},
                                              {"X-Amz-Object-Lock-Retain-Until-Date", {"2026-04-09T12:00:00Z"}}}};
  // Leaves retention at false, which is written all the same, while the two retention texts and
  // the headers disappear.
  agentPresignedURLResponse plain{.url = "http://s3/b/k", .object_key = "t/k.backup", .expires_at = expires};
  struct Case {
    const char* what;
    agentPresignedURLResponse r;
    const char* json;
  } cases[] = {
      {"with object lock", locked,
       R"({"url":"http://s3/b/k?X-Amz-Date=1\u0026X-Amz-Signature=\u003cx\u003e","object_key":"t/k.backup",)"
       R"("expires_at":"2026-03-10T12:30:00.5Z","retention":true,"retention_mode":"GOVERNANCE",)"
       R"("retain_until":"2026-04-09T12:00:00Z","header":{"X-Amz-Object-Lock-Mode":["GOVERNANCE"],)"
       R"("X-Amz-Object-Lock-Retain-Until-Date":["2026-04-09T12:00:00Z"]}})"},
      {"without", plain,
       R"({"url":"http://s3/b/k","object_key":"t/k.backup","expires_at":"2026-03-10T12:30:00.5Z",)"
       R"("retention":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.r);
    EXPECT_EQ(text, c.json);
    auto back = parseAgentPresignedURLResponse(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The fields are compared with the record that went in, so an escape or a fraction lost in
    // both directions can't go unnoticed.
    EXPECT_EQ(back->url, c.r.url);
    EXPECT_EQ(back->expires_at, c.r.expires_at);
    EXPECT_EQ(back->header, c.r.header);
    EXPECT_EQ(encode(*back), text);
  }
  // The bodies are a date in words, a header whose value is a bare text, a header list with a
  // number in it, and a flag given as text.
  for (const char* bad : {R"({"expires_at":"tomorrow"})", R"({"header":{"A":"b"}})", R"({"header":{"A":[1]}})",
                          R"({"retention":"true"})"}) {
    auto r = parseAgentPresignedURLResponse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("parse presigned url answer: ", 0), 0u) << r.error().message();
  }
  // The backup's id goes into the middle of the path, between the fixed parts.
  EXPECT_EQ(agentBackupPresignedURLPath("abc"), "/api/v1/agent/backups/abc/presigned-url");
}

}  // namespace
}  // namespace pellomar::wire
