// The period of a download, the CSV and JSON forms of entries, and the
// cursor read that feeds them.
#include "internal/auditchain/export.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "internal/auditchain/audit_testing.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::auditchain {
namespace {

using namespace std::chrono_literals;

// The days count since the epoch is in UTC, so the result is midnight UTC whatever zone the
// process runs in.
TimePoint day(int y, unsigned m, unsigned d) {
  return TimePoint(std::chrono::sys_days{std::chrono::year{y} / m / d}.time_since_epoch());
}

// Besides the bytes it counts the calls, which lets a test see when an exporter hands its buffer
// on and not just what it wrote.
class StringSink final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    ++writes;
    out.append(data);
    return Status();
  }
  std::string out;
  int writes = 0;
};

using test::InZone;

// The period is half-open: "to" moves to the next midnight, so 2024-02-29 gives a bound of
// 2024-03-01 and 2026-12-31 one of 2027-01-01. When "to" lies one day before "from", both bounds
// become 2026-03-02 and the interval is empty. A malformed date drops its own bound and leaves the
// other in force.
TEST(AuditExportRange, WholeUTCDays) {
  struct Case {
    const char* query;
    std::optional<TimePoint> from;
    std::optional<TimePoint> before;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"from=2026-03-01&to=2026-03-01", day(2026, 3, 1), day(2026, 3, 2)},
      {"from=2026-03-02&to=2026-03-01", day(2026, 3, 2), day(2026, 3, 2)},  // selects nothing
      {"to=2024-02-29", std::nullopt, day(2024, 3, 1)},
      {"to=2026-12-31", std::nullopt, day(2027, 1, 1)},
      {"from=01.03.2026&to=2026-03-01", std::nullopt, day(2026, 3, 2)},
      {"from=2026-3-1", std::nullopt, std::nullopt},
      {"from=2026-02-30", std::nullopt, std::nullopt},
      {"from=2026-03-01&from=2026-04-01", day(2026, 3, 1), std::nullopt},  // the first value
      {"action=users.create&actor=x", std::nullopt, std::nullopt},         // no other filter
  };
  for (const Case& c : cases) {
    const AuditQuery got = parseAuditExportRange(http::parse_query(c.query));
    EXPECT_EQ(got.from, c.from) << c.query;
    EXPECT_EQ(got.before, c.before) << c.query;
    // The action and the limit stay at their defaults even when the query names an action, so a
    // download covers the whole period and ignores the page's other filters.
    EXPECT_EQ(got.action, "") << c.query;
    EXPECT_EQ(got.limit, 0) << c.query;
  }
}

// An entry with each exported field set, with values that make the two formats differ: the half
// second, the quotes and markup characters in the details, and an e-mail that a spreadsheet would
// read as a formula.
auditLogEntry chained() {
  auditLogEntry e;
  e.ID = 42;
  e.CreatedAt = day(2026, 3, 1) + 23h + 59min + 59s + 500ms;
  e.Action = "users.create";
  // Written in upper case on purpose; both exports must print the lower-case form.
  e.Actor = *platform::id::UUID::parse("0A1B2C3D-0000-4000-8000-00000000000F");
  // The CSV puts an apostrophe before the leading "=", while the JSON keeps the text as it is.
  e.ActorEmail = "=cmd@example.com";
  e.IPAddress = "10.0.0.7";
  e.Details = R"({"note": "a, \"quoted\" <b>&", "n": 1})";
  e.PrevHash = "ab";
  e.EntryHash = "cd";
  return e;
}

// The counterpart to chained(): no actor, e-mail, address or hashes. CSV must keep the empty cells
// so the columns line up, while JSON leaves those keys out but still prints the empty details.
auditLogEntry bare() {
  auditLogEntry e;
  e.ID = 7;
  e.CreatedAt = day(2026, 3, 1);
  e.Action = "retention.prune";
  e.Details = "{}";
  return e;
}

// The details hold commas and quotes, so the cell is quoted and its quotes are doubled; the
// backslashes of the JSON text pass through unchanged. Times keep six decimals even when they are
// zero.
TEST(AuditCSVExport, HeaderRecordsAndCells) {
  StringSink sink;
  AuditCSVExport csv(sink);
  ASSERT_TRUE(csv.header().ok());
  ASSERT_TRUE(csv.add(chained()).ok());
  ASSERT_TRUE(csv.add(bare()).ok());
  // Records are buffered, so the output is complete only after finish().
  ASSERT_TRUE(csv.finish().ok());
  EXPECT_EQ(
      sink.out,
      "id,created_at,action,actor,actor_email,ip_address,details,prev_hash,entry_hash\n"
      "42,2026-03-01T23:59:59.500000Z,users.create,0a1b2c3d-0000-4000-8000-00000000000f,'=cmd@example.com,10.0.0.7,"
      "\"{\"\"note\"\": \"\"a, \\\"\"quoted\\\"\" <b>&\"\", \"\"n\"\": 1}\",ab,cd\n"
      "7,2026-03-01T00:00:00.000000Z,retention.prune,,,,{},,\n");
}

TEST(AuditCSVExport, BufferOfFourKilobytes) {
  StringSink sink;
  AuditCSVExport csv(sink);
  auditLogEntry e = bare();
  // The details take 1,011 characters, or 1,017 once quoted, which makes a record of 1,069 bytes.
  // Three records stay below 4,096 bytes and the fourth reaches 4,276, so writes happen after
  // records 4 and 8.
  e.Details = "{\"pad\": \"" + std::string(1000, 'x') + "\"}";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(csv.add(e).ok());
  // Handed on in pieces of just over 4 KiB, the rest at the end.
  EXPECT_EQ(sink.writes, 2);
  // Hands on records 9 and 10, which were still in the buffer.
  ASSERT_TRUE(csv.finish().ok());
  EXPECT_EQ(sink.writes, 3);
}

TEST(AuditJSONExport, IndentedArrayOfEntries) {
  // JSON times follow the process zone, so it is pinned here to make the expected "Z" hold on
  // machines set to another zone.
  InZone utc("UTC0");
  StringSink empty;
  AuditJSONExport none(empty);
  // With no entry added, finish() must still produce a valid, empty array.
  ASSERT_TRUE(none.finish().ok());
  EXPECT_EQ(empty.out, "[]\n");

  StringSink sink;
  AuditJSONExport json(sink);
  ASSERT_TRUE(json.add(chained()).ok());
  ASSERT_TRUE(json.add(bare()).ok());
  ASSERT_TRUE(json.finish().ok());
  EXPECT_EQ(sink.out, R"([
  {
    "id": 42,
    "created_at": "2026-03-01T23:59:59.5Z",
    "action": "users.create",
    "actor": "0a1b2c3d-0000-4000-8000-00000000000f",
    "actor_email": "=cmd@example.com",
    "ip_address": "10.0.0.7",
    "details": {
      "note": "a, \"quoted\" \u003cb\u003e\u0026",
      "n": 1
    },
    "prev_hash": "ab",
    "entry_hash": "cd"
  },
  {
    "id": 7,
    "created_at": "2026-03-01T00:00:00Z",
    "action": "retention.prune",
    "details": {}
  }
]
)");
}

TEST(AuditJSONExport, TimesCarryTheConsoleZone) {
  // Under this rule summer time starts on the last Sunday of March, so 1 March is still at +01:00
  // and 10:00 UTC prints as 11:00.
  InZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  StringSink sink;
  AuditJSONExport json(sink);
  auditLogEntry e = bare();
  e.CreatedAt = day(2026, 3, 1) + 10h + 123456us;
  ASSERT_TRUE(json.add(e).ok());
  ASSERT_TRUE(json.finish().ok());
  EXPECT_NE(sink.out.find("\"created_at\": \"2026-03-01T11:00:00.123456+01:00\""), std::string::npos) << sink.out;
}

class AuditStream : public testing::AuditDB {};

TEST_F(AuditStream, ReadsEveryBatchInOrderAndStopsWhenAsked) {
  const UUID tenant = seed_tenant();
  const UUID other = seed_tenant();
  // 2,500 entries a second apart from 2026-03-01 00:00, plus other tenants' rows.
  for (const UUID& t : {tenant, other}) {
    auto n = pool().exec_params(ctx(),
                                "INSERT INTO audit_log (tenant_id, action, created_at) SELECT $1, 'tick', "
                                "$2::timestamptz + i * interval '1 second' FROM generate_series(0, 2499) i",
                                t, day(2026, 3, 1));
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  std::vector<TimePoint> seen;
  AuditQuery all;
  ASSERT_TRUE(streamAuditEntriesWhere(ctx(), pool(), tenant, all, [&](const auditLogEntry& e) {
                seen.push_back(e.CreatedAt);
                return true;
              }).ok());
  ASSERT_EQ(seen.size(), 2500u);
  // The default order is newest first, so the row with i = 2499 arrives first.
  EXPECT_EQ(seen.front(), day(2026, 3, 1) + 2499s);
  EXPECT_EQ(seen.back(), day(2026, 3, 1));
  // Walking backwards must give ascending times, which proves the descending order across batch
  // borders too.
  EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend()));

  // A window, and a reader that stops after the first batch.
  AuditQuery window;
  // The start is inclusive and the end exclusive: seconds 100 to 199 make 100 entries.
  window.from = day(2026, 3, 1) + 100s;
  window.before = day(2026, 3, 1) + 200s;
  int inWindow = 0;
  ASSERT_TRUE(streamAuditEntriesWhere(ctx(), pool(), tenant, window, [&](const auditLogEntry&) {
                ++inWindow;
                return true;
              }).ok());
  EXPECT_EQ(inWindow, 100);
  int taken = 0;
  // The callback returns false on the first entry of the second batch. Stopping early counts as
  // success, and the exact count below shows that no further entry was delivered after it.
  ASSERT_TRUE(streamAuditEntriesWhere(ctx(), pool(), tenant, all, [&](const auditLogEntry&) {
                return ++taken < kAuditStreamBatch + 1;
              }).ok());
  EXPECT_EQ(taken, kAuditStreamBatch + 1);
  // The pool is usable afterwards.
  EXPECT_TRUE(pool().query(ctx(), "SELECT 1").ok());
}

}  // namespace
}  // namespace pellomar::auditchain
