/*
 * Checks the codecs of the backup start request, its answer, the completion report and the
 * key-hash backfill, along with the route paths. Most record tests compare the encoded text
 * exactly, because key order and the leaving out of empty fields are part of the form. The text is
 * then decoded and compared with the source record, and malformed bodies must be refused. The
 * completion report gets the closest look, as it also has an indented form and an id that is
 * normalised.
 */
#include "internal/wire/backup.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

// In the canonical form, lower case with hyphens, because decoded ids are compared with it
// directly.
constexpr const char* kBackupID = "0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11";

// The paths are spelled out as literals, so that a changed route constant fails here.
TEST(BackupRecords, PathsNameTheRoutes) {
  EXPECT_EQ(agentBackupUploadPath(kBackupID), std::string("/api/v1/agent/backup/") + kBackupID + "/upload");
  EXPECT_EQ(kAgentBackupStartPath, "/api/v1/agent/backup/start");
  EXPECT_EQ(kAgentBackupCompletePath, "/api/v1/agent/backup/complete");
  EXPECT_EQ(kAgentBackfillKeyHashPath, "/api/v1/agent/backfill-key-hash");
}

TEST(BackupRecords, TheStartAnswerLeavesOutWhatIsEmptyButNeverTheDecision) {
  // The three records are one with an id and no reason, one with a reason and no ids, and one left
  // at its defaults.
  struct Case {
    const char* what;
    backupStartResponse r;
    const char* json;
  } cases[] = {
      {"proceed",
       {"proceed", "active", "backup", "", kBackupID, "7e57e57e-0000-4000-8000-000000000001", "app"},
       R"({"decision":"proceed","state":"active","action":"backup","id":"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11",)"
       R"("database_id":"7e57e57e-0000-4000-8000-000000000001","database_name":"app"})"},
      {"skip",
       {"skip-clean", "paused", "skip", "database_paused", "", "", "app"},
       R"({"decision":"skip-clean","state":"paused","action":"skip","reason":"database_paused","database_name":"app"})"},
      {"no decision", {}, R"({"decision":"","database_name":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.r);
    EXPECT_EQ(text, c.json);
    auto back = parseBackupStartResponse(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing field by field shows which one went wrong, and also that a key left out of the
    // JSON reads back as an empty string.
    EXPECT_EQ(back->decision, c.r.decision);
    EXPECT_EQ(back->state, c.r.state);
    EXPECT_EQ(back->action, c.r.action);
    EXPECT_EQ(back->reason, c.r.reason);
    EXPECT_EQ(back->id, c.r.id);
    EXPECT_EQ(back->database_id, c.r.database_id);
    EXPECT_EQ(back->database_name, c.r.database_name);
  }
  // An error answer carries no decision; it reads as one without.
  auto err = parseBackupStartResponse(R"({"error":"database not found","decision":null})");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->decision, "");
  // The last body stands for an HTML page in place of JSON; it has to give an ordinary parse error
  // too.
  for (const char* bad : {"", "[]", R"({"decision":1})", "<html>"}) {
    auto r = parseBackupStartResponse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("parse backup start answer: "), std::string::npos) << r.error().message();
  }
}

TEST(BackupRecords, TheCompletionKeepsItsKeyOrderAndReadsBack) {
  // Every field but the error is filled, so the expected text shows the empty error still being
  // written among the others.
  const backupCompletion full{.backup_id = kBackupID,
                              .status = "success",
                              .size_bytes = 65575,
                              .duration_ms = 1200,
                              .error = "",
                              .encryption_key_hash = std::string(64, 'a'),
                              .engine_used = "pg_dump",
                              .engine_version = "15.4",
                              .engine_fallback_reason = "native_preflight_unavailable",
                              .artifact_sha256 = std::string(64, 'b')};
  const backupCompletion failed{.backup_id = kBackupID, .status = "failed", .error = "pg_dump: <exit 1>"};
  struct Case {
    const char* what;
    backupCompletion c;
    // A std::string and not a pointer, because one expected text is put together at run time
    // around two 64-character hashes.
    std::string json;
  } cases[] = {
      {"everything", full,
       std::string(R"({"backup_id":"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11","status":"success","size_bytes":65575,)") +
           R"("duration_ms":1200,"error":"","encryption_key_hash":")" + std::string(64, 'a') +
           R"(","engine_used":"pg_dump","engine_version":"15.4","engine_fallback_reason":"native_preflight_unavailable",)"
           R"("artifact_sha256":")" +
           std::string(64, 'b') + R"("})"},
      {"a failure: the error stays, empty fields go", failed,
       R"({"backup_id":"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11","status":"failed","size_bytes":0,"duration_ms":0,)"
       R"("error":"pg_dump: \u003cexit 1\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.c);
    EXPECT_EQ(text, c.json);
    auto indented = writeJSONIndented(c.c);
    ASSERT_TRUE(indented.ok());
    // The 18 characters are the opening brace, the line break, two blanks, the quoted key of 11
    // characters, the colon, a blank and the opening quote of the value.
    EXPECT_EQ(indented->substr(0, 18), "{\n  \"backup_id\": \"");
    // Both forms go through the same decoder, and each has to encode back to the compact text, so
    // indenting changes nothing but the layout.
    for (const std::string& body : {text, *indented}) {
      auto back = decodeBackupCompletion(body);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(encode(*back), c.json);
    }
  }
}

TEST(BackupRecords, TheCompletionNeedsAUUIDAndFieldsOfTheirTypes) {
  // Accepted bodies spell one id in several ways and expect the same canonical text back. In the
  // last case the error text alone is as long as kAgentBodyLimit, so the body is over it whatever
  // its value.
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    // Refused bodies leave this out, as it is compared only where ok is true.
    const char* id = "";  // the id read back
  } cases[] = {
      {"canonical", std::string(R"({"backup_id":")") + kBackupID + R"(","status":"success"})", true, kBackupID},
      {"braces and upper case are read back canonical",
       R"({"backup_id":"{0B6D2A1E-5C6F-4C1B-9F7E-2F1A1D0E9C11}","status":"success"})", true, kBackupID},
      {"32 digits", R"({"backup_id":"0b6d2a1e5c6f4c1b9f7e2f1a1d0e9c11"})", true, kBackupID},
      {"null fields are absent, unknown keys ignored",
       std::string(R"({"backup_id":")") + kBackupID + R"(","error":null,"size_bytes":null,"extra":[1]})", true,
       kBackupID},
      {"no id", R"({"status":"success"})", false},
      {"an id that is no UUID", R"({"backup_id":"backup-1","status":"success"})", false},
      {"an id as a number", R"({"backup_id":7})", false},
      {"size as text", std::string(R"({"backup_id":")") + kBackupID + R"(","size_bytes":"19"})", false},
      {"engine as a number", std::string(R"({"backup_id":")") + kBackupID + R"(","engine_used":1})", false},
      {"an array", "[]", false},
      {"over the body limit",
       std::string(R"({"backup_id":")") + kBackupID + R"(","error":")" + std::string(kAgentBodyLimit, 'x') + R"("})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decodeBackupCompletion(c.body);
    // ASSERT ends the test on a mismatch, so the result is dereferenced below only when it holds a
    // record.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->backup_id, c.id);
    }
  }
}

TEST(BackupRecords, TheSmallRequestsAndTheBackfillAnswer) {
  // With no request_id given, the key has to be absent, not empty.
  EXPECT_EQ(encode(backupStartRequest{"app"}), R"({"database_name":"app"})");
  EXPECT_EQ(encode(backupStartRequest{"app", "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"}),
            R"({"database_name":"app","request_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"})");
  EXPECT_EQ(encode(backfillKeyHashRequest{"ab"}), R"({"encryption_key_hash":"ab"})");
  EXPECT_EQ(encode(backfillKeyHashResponse{3}), R"({"rows_updated":3})");

  auto start = decodeBackupStartRequest(R"({"database_name":"app","other":1})");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->database_name, "app");
  // A missing name is not an error for the decoder; it comes back as an empty string.
  auto empty = decodeBackupStartRequest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->database_name, "");
  // The id goes in as 32 upper-case digits and has to come back in lower case with four hyphens.
  auto named = decodeBackupStartRequest(R"({"database_name":"app","request_id":"6F1C2D3E4A5B4C6D8E7F0A1B2C3D4E5F"})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->request_id, "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  auto hash = decodeBackfillKeyHashRequest(R"({"encryption_key_hash":"ab"})");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->encryption_key_hash, "ab");
  auto rows = parseBackfillKeyHashResponse(R"({"rows_updated":3})");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows_updated, 3);

  // In the second body "r1" is a proper JSON string and fails only because it is not a UUID.
  for (const char* bad : {R"({"database_name":5})", R"({"database_name":"app","request_id":"r1"})", "[]", "", "{"}) {
    EXPECT_FALSE(decodeBackupStartRequest(bad).ok()) << bad;
  }
  // As a field's value null counts as absent, but as the whole body it is not an object and is
  // refused.
  for (const char* bad : {R"({"encryption_key_hash":true})", "null"}) {
    EXPECT_FALSE(decodeBackfillKeyHashRequest(bad).ok()) << bad;
  }
  EXPECT_FALSE(parseBackfillKeyHashResponse(R"({"rows_updated":"3"})").ok());
  // The name alone has 2 << 20, that is 2097152, characters. The case relies on kAgentBodyLimit
  // being no larger than the resulting body, so raising the limit past that would break it.
  EXPECT_FALSE(decodeBackupStartRequest(R"({"database_name":")" + std::string(2 << 20, 'x') + R"("})").ok());
}

}  // namespace
}  // namespace pellomar::wire
