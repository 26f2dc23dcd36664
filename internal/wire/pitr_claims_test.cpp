/*
 * Pins the text of the four recovery claims and the leniency of their readers. Claims are encoded,
 * compared with literal JSON, parsed and encoded again; the second text must equal the first,
 * which covers the members without comparing structs, as these define no equality. Further cases
 * feed members of wrong types, which must read as empty, and texts that are no object, which must
 * fail.
 */
#include "internal/wire/pitr_claims.hpp"

#include <gtest/gtest.h>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

// Covers both kinds of base backup claim, each with and without controls. Without controls the
// keys cancel, paused and priority must be missing altogether, not false or empty.
TEST(PITRClaims, TheBaseBackupClaimsReadBack) {
  struct Case {
    const char* what;
    std::string text;
    const char* json;
  } cases[] = {
      {"physical",
       encode(basebackupClaim{
           .allow_existing_pgdata = true, .database_id = "d", .job_id = "j", .physical_engine = "pg_basebackup"}),
       R"({"allow_existing_pgdata":true,"database_id":"d","job_id":"j","physical_engine":"pg_basebackup"})"},
      {"physical with controls",
       encode(basebackupClaim{.job_id = "j", .head = {.cancel = true, .paused = false, .priority = "low"}}),
       R"({"allow_existing_pgdata":false,"cancel":true,"database_id":"","job_id":"j","paused":false,)"
       R"("priority":"low","physical_engine":""})"},
      {"logical",
       encode(mysqlBasebackupClaim{
           .database_id = "d", .job_id = "j", .logical_engine = "mysqldump", .schema_name = "shop"}),
       R"({"database_id":"d","job_id":"j","logical_engine":"mysqldump","schema_name":"shop"})"},
      {"logical with controls", encode(mysqlBasebackupClaim{.job_id = "j", .head = {.cancel = false, .paused = true}}),
       R"({"cancel":false,"database_id":"","job_id":"j","logical_engine":"","paused":true,"schema_name":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.text, c.json);
  }
  // The rows are picked by position: 0 and 1 hold the physical claims, 2 and 3 the logical ones. A
  // row added in between would go to the wrong reader, so the index lists must change with the
  // table.
  for (int i : {0, 1}) {
    auto back = parseBasebackupClaim(cases[i].text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(encode(*back), cases[i].text);
  }
  for (int i : {2, 3}) {
    auto back = parseMySQLBasebackupClaim(cases[i].text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(encode(*back), cases[i].text);
  }
  // An array parses but is no object; the empty text and the lone brace are not JSON at all.
  for (const char* bad : {"[]", "", "{"}) {
    EXPECT_FALSE(parseBasebackupClaim(bad).ok()) << bad;
    EXPECT_FALSE(parseMySQLBasebackupClaim(bad).ok()) << bad;
  }
  // Each member has a type its field does not take: an array for the id, the string "true" for a
  // flag, a number for the priority. The parse succeeds and the values stay empty or false.
  auto odd = parseBasebackupClaim(R"({"job_id":["j"],"allow_existing_pgdata":"true","priority":1})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->job_id, "");
  EXPECT_FALSE(odd->allow_existing_pgdata);
}

// Runs one claim with nearly every member set and one with just a job id through the same round
// trip. The full one leaves allow_existing_pgdata and auto_start at false, which must still be
// written.
TEST(PITRClaims, ThePostgreSQLClaimReadsBack) {
  pitrRestoreClaim full{.archive_end_lsn = "0/5000000",
                        .basebackup_download_url = "/api/v1/agent/pitr/basebackups/b/download",
                        .basebackup_engine = "pg_basebackup",
                        .basebackup_job_id = "b",
                        .basebackup_lsn_end = "0/2000000",
                        .database_id = "d",
                        .database_name = "shop",
                        .dry_run = true,
                        .job_id = "j",
                        .lsn_end = "0/3000000",
                        .lsn_start = "0/1000000",
                        .monitor_progress = true,
                        .recovery_target_action = "promote",
                        .recovery_target_time = "2026-03-10T12:00:00.5Z",
                        .wal_segment = "000000010000000000000003",
                        .head = {.cancel = false, .paused = true, .priority = "high"}};
  // Shows the three ways of writing an empty member: archive_end_lsn and the controls vanish,
  // database_id becomes null, and the other strings stay as "".
  pitrRestoreClaim bare{.job_id = "j2"};
  struct Case {
    const char* what;
    pitrRestoreClaim c;
    const char* json;
  } cases[] = {
      {"with controls", full,
       R"({"allow_existing_pgdata":false,"archive_end_lsn":"0/5000000","auto_start":false,)"
       R"("basebackup_download_url":"/api/v1/agent/pitr/basebackups/b/download","basebackup_engine":"pg_basebackup",)"
       R"("basebackup_job_id":"b","basebackup_lsn_end":"0/2000000","cancel":false,"database_id":"d",)"
       R"("database_name":"shop","dry_run":true,"job_id":"j","lsn_end":"0/3000000","lsn_start":"0/1000000",)"
       R"("monitor_progress":true,"paused":true,"priority":"high","recovery_target_action":"promote",)"
       R"("recovery_target_time":"2026-03-10T12:00:00.5Z","wal_segment":"000000010000000000000003"})"},
      {"without", bare,
       R"({"allow_existing_pgdata":false,"auto_start":false,"basebackup_download_url":"","basebackup_engine":"",)"
       R"("basebackup_job_id":"","basebackup_lsn_end":"","database_id":null,"database_name":"","dry_run":false,)"
       R"("job_id":"j2","lsn_end":"","lsn_start":"","monitor_progress":false,"recovery_target_action":"",)"
       R"("recovery_target_time":"","wal_segment":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.c);
    EXPECT_EQ(text, c.json);
    auto back = parsePITRRestoreClaim(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Holds for the bare claim too: its null database_id reads as an empty string, which is
    // written as null again.
    EXPECT_EQ(encode(*back), text);
  }
}

// Starts without controls, then adds them to the same claim, so both shapes of the text pass
// through the reader.
TEST(PITRClaims, TheMySQLClaimReadsBack) {
  mysqlRestoreClaim full{.base_gtid_executed = "uuid:1-9",
                         .basebackup_download_url = "/api/v1/agent/pitr/mysql/basebackups/b/download",
                         .basebackup_id = "b",
                         .database_id = "d",
                         .database_name = "shop",
                         .job_id = "j",
                         .target_time = "2026-03-10T12:00:00Z"};
  const std::string text = encode(full);
  EXPECT_EQ(
      text,
      R"({"base_gtid_executed":"uuid:1-9","basebackup_download_url":"/api/v1/agent/pitr/mysql/basebackups/b/download",)"
      R"("basebackup_id":"b","database_id":"d","database_name":"shop","dry_run":false,"job_id":"j",)"
      R"("target_time":"2026-03-10T12:00:00Z"})");
  auto back = parseMySQLRestoreClaim(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encode(*back), text);
  // Looks for the two nulls side by side. As cancel would be written between them, the match also
  // shows that it was left out.
  EXPECT_NE(encode(mysqlRestoreClaim{.job_id = "j"}).find(R"("basebackup_id":null,"database_id":null,)"),
            std::string::npos);
  // priority is left unset here, so its key is omitted while paused goes out as false.
  full.head = {.cancel = true, .paused = false};
  auto controlled = parseMySQLRestoreClaim(encode(full));
  ASSERT_TRUE(controlled.ok());
  EXPECT_EQ(controlled->head.cancel, true);
  // An optional without a value does not equal false, so this also proves that the explicit false
  // was read and not lost.
  EXPECT_EQ(controlled->head.paused, false);
}

// Agents have always read claims leniently: a member of a wrong type is
// empty, not a failure; only what is no object fails.
TEST(PITRClaims, ReadersAreLenientButWantAnObject) {
  // Mixes wrong types with one good member: paused must survive although its neighbours are
  // dropped, and the unknown key x must not matter.
  auto pg = parsePITRRestoreClaim(R"({"job_id":5,"dry_run":"yes","cancel":1,"paused":true,"priority":[],"x":{}})");
  ASSERT_TRUE(pg.ok()) << pg.error().message();
  EXPECT_EQ(pg->job_id, "");
  EXPECT_FALSE(pg->dry_run);
  // Checks that no value is present, rather than that the value is false: the number 1 is not
  // taken as a true.
  EXPECT_FALSE(pg->head.cancel);
  EXPECT_EQ(pg->head.paused, true);
  EXPECT_EQ(pg->head.priority, "");
  auto my = parseMySQLRestoreClaim(R"({"basebackup_id":null,"database_name":"shop"})");
  ASSERT_TRUE(my.ok());
  EXPECT_EQ(my->basebackup_id, "");
  EXPECT_EQ(my->database_name, "shop");

  // null is valid JSON, so it gets past the parser and fails the object check, while the empty and
  // the cut-off text fail in the parser with its own prefix.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"[]", "answer is not an object"},
      {"null", "answer is not an object"},
      {"", "json: "},
      {R"({"job_id":"j")", "json: "},
  };
  for (const Case& c : cases) {
    auto a = parsePITRRestoreClaim(c.body);
    ASSERT_FALSE(a.ok()) << c.body;
    // Only the start is compared, so the detail after "json: " may change without touching this
    // table.
    EXPECT_EQ(a.error().message().rfind(c.want, 0), 0u) << c.body << ": " << a.error().message();
    auto b = parseMySQLRestoreClaim(c.body);
    ASSERT_FALSE(b.ok()) << c.body;
    EXPECT_EQ(b.error().message().rfind(c.want, 0), 0u) << c.body << ": " << b.error().message();
  }
}

}  // namespace
}  // namespace pellomar::wire
