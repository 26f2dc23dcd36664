/*
 * Pins the JSON of the agents' messages from both sides. The first test compares each written body
 * with a literal text, then parses such a text and mostly writes it again to see that nothing was
 * lost. The second runs a table of bad bodies through every parser, then checks what must be
 * accepted: empty objects, nulls, unknown keys and a blank claim. A change to a key, to the key
 * order or to an omission rule shows up here as a text mismatch.
 */
#include "internal/wire/agent_reports.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using testing::encode;

// 1,048,576 bytes, far above any body here, so a refusal under this limit comes from the content.
// The over-long case passes its own limit of 32.
constexpr size_t kLimit = 1 << 20;

// What the agent writes, byte for byte, and what the console reads back.
TEST(AgentReports, EachBodyReadsBackAsTheAgentWroteIt) {
  // Writer and parser are each held against a literal, so the same mistake in both, such as a
  // misspelt key, cannot cancel out.
  EXPECT_EQ(encode(claimRequest{.claim_token = "00ff"}), R"({"claim_token":"00ff"})");
  EXPECT_EQ(parseClaimRequest(R"({"claim_token":"00ff"})", kLimit)->claim_token, "00ff");
  EXPECT_EQ(encode(basebackupCreate{.database_id = "d"}), R"({"database_id":"d"})");
  EXPECT_EQ(parseBasebackupCreate(R"({"database_id":"d"})", kLimit)->database_id, "d");

  // success and bytes_uploaded are left unset, and the expected text has neither key.
  const basebackupReport pg{.job_id = "j",
                            .status = "success",
                            .size_bytes = 42,
                            .checksum = "c",
                            .lsn_start = "0/1",
                            .lsn_end = "0/2",
                            .error = "e"};
  const std::string pgText = encode(pg);
  EXPECT_EQ(pgText,
            R"({"job_id":"j","status":"success","size_bytes":42,"checksum":"c","lsn_start":"0/1","lsn_end":"0/2",)"
            R"("error":"e"})");
  auto pgBack = parseBasebackupReport(pgText, kLimit);
  ASSERT_TRUE(pgBack.ok()) << pgBack.error().message();
  // Comparing the text written again covers all written members at once without an equality
  // operator on the struct: a member the parser dropped would be missing from it.
  EXPECT_EQ(encode(*pgBack), pgText);
  // The smallest report: size_bytes stays even at 0, while the empty strings and the zero upload
  // count vanish.
  EXPECT_EQ(encode(basebackupReport{.job_id = "j", .status = "failed"}),
            R"({"job_id":"j","status":"failed","size_bytes":0})");
  // What older agents sent besides.
  auto older = parseBasebackupReport(R"({"job_id":"j","success":true,"bytes_uploaded":7,"size_bytes":7})", kLimit);
  ASSERT_TRUE(older.ok()) << older.error().message();
  EXPECT_EQ(older->success, true);
  EXPECT_EQ(older->bytes_uploaded, 7);
  // The body had no status, yet the writer always emits one, hence the empty string. The keys also
  // come out in the writer's order, size_bytes before bytes_uploaded, not in the order they
  // arrived.
  EXPECT_EQ(encode(*older), R"({"job_id":"j","status":"","success":true,"size_bytes":7,"bytes_uploaded":7})");

  const mysqlBasebackupReport my{.job_id = "j",
                                 .status = "success",
                                 .size_bytes = 9,
                                 .checksum = "c",
                                 .gtid_executed = "0-1-5",
                                 .binlog_file = "binlog.000002",
                                 .binlog_pos = 328,
                                 .error = ""};
  const std::string myText = encode(my);
  EXPECT_EQ(myText, R"({"job_id":"j","status":"success","size_bytes":9,"checksum":"c","gtid_executed":"0-1-5",)"
                    R"("binlog_file":"binlog.000002","binlog_pos":328})");
  auto myBack = parseMySQLBasebackupReport(myText, kLimit);
  ASSERT_TRUE(myBack.ok()) << myBack.error().message();
  EXPECT_EQ(encode(*myBack), myText);
  // The position of -1 shows that the writer asks for a value above 0, not merely for one other
  // than 0.
  EXPECT_EQ(encode(mysqlBasebackupReport{.job_id = "j", .status = "failed", .binlog_pos = -1, .error = "e"}),
            R"({"job_id":"j","status":"failed","size_bytes":0,"error":"e"})");

  const restoreReport rr{.job_id = "j", .status = "failed", .success = false, .error = "agent restarted"};
  const std::string rrText = encode(rr);
  EXPECT_EQ(rrText, R"({"job_id":"j","status":"failed","success":false,"error":"agent restarted"})");
  auto rrBack = parseRestoreReport(rrText, kLimit);
  ASSERT_TRUE(rrBack.ok()) << rrBack.error().message();
  EXPECT_EQ(encode(*rrBack), rrText);
  // encodeBody wraps the text in a Result; it must match what the test helper gives.
  EXPECT_EQ(*encodeBody(rr), rrText);

  const mysqlRestoreRequest mr{.target_time = "2026-06-23T14:31:58Z", .database_id = "d", .dry_run = true};
  const std::string mrText = encode(mr);
  EXPECT_EQ(mrText, R"({"target_time":"2026-06-23T14:31:58Z","database_id":"d","dry_run":true})");
  auto mrBack = parseMySQLRestoreRequest(mrText, kLimit);
  ASSERT_TRUE(mrBack.ok()) << mrBack.error().message();
  EXPECT_EQ(encode(*mrBack), mrText);

  // The summary is spelled without spaces because the parser serialises it afresh; with spaces the
  // text compared below would differ.
  const tablePITRReport tr{.success = true,
                           .error = "",
                           .table_count = 2,
                           .total_rows = 42,
                           .audit_summary = R"({"tables":["public.a","public.b"]})"};
  const std::string trText = encode(tr);
  EXPECT_EQ(
      trText,
      R"({"success":true,"error":"","table_count":2,"total_rows":42,"audit_summary":{"tables":["public.a","public.b"]}})");
  auto trBack = parseTablePITRReport(trText, kLimit);
  ASSERT_TRUE(trBack.ok()) << trBack.error().message();
  EXPECT_EQ(encode(*trBack), trText);
  // The unset counts and the empty summary disappear, while success and error are written even at
  // their defaults.
  EXPECT_EQ(encode(tablePITRReport{.error = "disk full"}), R"({"success":false,"error":"disk full"})");
  // The summary is kept as it came, an explicit null included.
  auto nullSummary = parseTablePITRReport(R"({"audit_summary":null})", kLimit);
  ASSERT_TRUE(nullSummary.ok());
  EXPECT_EQ(nullSummary->audit_summary, "null");
  // The count was absent from that body, so it must stay unset and not turn into 0.
  EXPECT_FALSE(nullSummary->table_count);
}

// The console has always refused these bodies when a member has another
// type, and read an absent or null member as empty.
TEST(AgentReports, MalformedBodiesAreRefusedAndMissingMembersReadEmpty) {
  using parse = std::function<Status(std::string_view)>;
  // The parsers return Results of different types. This drops the value and keeps the error, so
  // that all of them fit the one function type in the table.
  const auto status = [](auto r) { return r.ok() ? Status() : Status(r.error()); };
  const struct {
    const char* record;
    parse read;
    // Each of these must fail by itself. The claim row alone lists no empty body, because for a
    // claim that is valid. In the table restore row, 2147483648 and -2147483649 are the nearest
    // integers outside 32 bits.
    std::vector<std::string> wrong;
  } cases[] = {
      {"claim",
       [&](std::string_view b) { return status(parseClaimRequest(b, kLimit)); },
       {R"({"claim_token":5})", "[]", "{", R"("t")"}},
      {"basebackup request",
       [&](std::string_view b) { return status(parseBasebackupCreate(b, kLimit)); },
       {R"({"database_id":["d"]})", "[]", "", "{"}},
      {"basebackup report",
       [&](std::string_view b) { return status(parseBasebackupReport(b, kLimit)); },
       {R"({"job_id":1})", R"({"success":"true"})", R"({"size_bytes":"9"})", R"({"bytes_uploaded":[]})",
        R"({"lsn_end":0})", "[]", ""}},
      {"base dump report",
       [&](std::string_view b) { return status(parseMySQLBasebackupReport(b, kLimit)); },
       {R"({"status":true})", R"({"binlog_pos":"4"})", R"({"gtid_executed":{}})", R"({"error":1})", "[]", ""}},
      {"restore report",
       [&](std::string_view b) { return status(parseRestoreReport(b, kLimit)); },
       {R"({"success":"yes"})", R"({"job_id":{}})", R"({"error":false})", "[]", ""}},
      {"mysql restore request",
       [&](std::string_view b) { return status(parseMySQLRestoreRequest(b, kLimit)); },
       {R"({"target_time":5})", R"({"database_id":{}})", R"({"dry_run":"true"})", R"({"dry_run":1})", "[]", ""}},
      {"table restore report",
       [&](std::string_view b) { return status(parseTablePITRReport(b, kLimit)); },
       {R"({"success":"yes"})", R"({"success":1})", R"({"error":false})", R"({"table_count":"2"})",
        R"({"table_count":1.5})", R"({"table_count":2147483648})", R"({"table_count":-2147483649})",
        R"({"total_rows":[]})", "[]", ""}},
  };
  for (const auto& c : cases) {
    // The record and the body go into the message, since the line number is the same for every
    // case.
    for (const std::string& body : c.wrong) EXPECT_FALSE(c.read(body).ok()) << c.record << ": " << body;
    // No parser insists on a member; whoever needs a job or database id has to check for it.
    EXPECT_TRUE(c.read("{}").ok()) << c.record;
    // One body serves all the rows: a null key that a struct does not have counts as unknown
    // there, so this covers both null members and ignored extra keys.
    EXPECT_TRUE(c.read(R"({"job_id":null,"claim_token":null,"database_id":null,"unknown":[1]})").ok()) << c.record;
  }
  // An over-long body is refused, not cut.
  EXPECT_FALSE(parseRestoreReport(R"({"job_id":"j","error":")" + std::string(64, 'x') + "\"}", 32).ok());
  // A claim without a body, as older agents sent it, asks without a token.
  for (const char* blank : {"", " \n\t"}) {
    auto c = parseClaimRequest(blank, kLimit);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->claim_token, "");
  }
  // Null numbers read as 0, whereas a position sent as the string "4" is refused in the table
  // above.
  auto empty = parseMySQLBasebackupReport(R"({"job_id":"j","binlog_pos":null,"size_bytes":null})", kLimit);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->binlog_pos, 0);
  EXPECT_EQ(empty->size_bytes, 0);
}

}  // namespace
}  // namespace pellomar::wire
