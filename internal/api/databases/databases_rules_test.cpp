// The rules of the databases page without a database: the next run, the
// run state, the bulk parsers and the round trip of a bulk outcome through
// the redirect's query, the filter's query string and the hour options.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/api/databases/databases_routes.hpp"
#include "internal/authifadapter/bulk_actions.hpp"
#include "internal/authifadapter/database_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::DatabaseRow;
using platform::id::UUID;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2027-01-15 12:00:00 UTC.
const TimePoint kNow = TimePoint(seconds(1'799'928'000));

// Dereferences the parse result unchecked, so pass only well-formed UUID literals.
UUID uuidOf(const char* text) { return *UUID::parse(text); }

// Ages in a case count back from kNow, which is noon UTC: hour 11 is one hour past, hour 9 three.
// The loop builds a row from them and checks every field of the result together.
TEST(DatabaseNextRun, IntervalFixedHourAndAgentHeartbeat) {
  struct Case {
    const char* name;
    std::optional<int64_t> interval;
    // A set hour wins over the interval: the fixed-hour cases also carry 3600, yet expect the
    // daily source text.
    std::optional<int64_t> hour;
    std::optional<Duration> successAgo;  // none: no success yet
    std::optional<Duration> seenAgo;     // none: never seen
    std::string in, source, tone;
    // Signed, because due and overdue runs keep their past time: with a 3600 s interval, a success
    // 90 min ago gives -30 min and one 210 min ago -150 min.
    std::optional<Duration> nextFromNow;  // of the time shown; none: "—"
  };
  // The agent's last contact can hide the run: a sighting 3 min old, or none, gives unknown and no
  // time, though the same success and interval with a 10 s old sighting give a run in 30 min.
  const Case cases[] = {
      {"interval not reported", {}, {}, minutes(5), seconds(10), "—", "agentgesteuert", "", {}},
      {"periodic backups off", 0, {}, minutes(5), seconds(10), "—", "deaktiviert", "", {}},
      {"30 min after an hourly success",
       3600,
       {},
       minutes(30),
       seconds(10),
       "in 30 Min.",
       "Agent-Intervall 1h",
       "",
       minutes(30)},
      {"90 min after: due",
       3600,
       {},
       minutes(90),
       seconds(10),
       "fällig",
       "Agent-Intervall 1h",
       "warning",
       -minutes(30)},
      {"210 min after: overdue",
       3600,
       {},
       minutes(210),
       seconds(10),
       "überfällig",
       "Agent-Intervall 1h",
       "danger",
       -minutes(150)},
      {"agent silent for 3 minutes", 3600, {}, minutes(30), minutes(3), "unbekannt", "Agent-Intervall 1h", "", {}},
      {"agent never seen", 3600, {}, minutes(30), {}, "unbekannt", "Agent-Intervall 1h", "", {}},
      {"no success: from the agent's registration",
       3600,
       {},
       {},
       seconds(10),
       "in 30 Min.",
       "Agent-Intervall 1h",
       "",
       minutes(30)},
      // Fixed hour 11: today's 11:00 run is done (success at 11:05), the
      // next is tomorrow's.
      {"fixed hour already done today", 3600, 11, minutes(55), seconds(10), "in 23 Std.", "täglich 11:00 UTC", "",
       hours(23)},
      // Last success yesterday 12:30: today's 11:00 passed an hour ago.
      {"fixed hour due", 3600, 11, hours(23) + minutes(30), seconds(10), "fällig", "täglich 11:00 UTC", "warning",
       -hours(1)},
      // Fixed hour 9, last success yesterday 10:00: 9:00 today was 3 h ago.
      {"fixed hour 2 h 1 min past", 3600, 9, hours(26), seconds(10), "überfällig", "täglich 9:00 UTC", "danger",
       -hours(3)},
      {"fixed hour exactly 2 h past is still due", 3600, 10, hours(25), seconds(10), "fällig", "täglich 10:00 UTC",
       "warning", -hours(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseRow d;
    d.AgentBackupIntervalSeconds = c.interval;
    d.BackupScheduleHour = c.hour;
    if (c.successAgo) d.LastSuccessAt = kNow - *c.successAgo;
    if (c.seenAgo) d.AgentLastSeenAt = kNow - *c.seenAgo;
    // Matters where there is no success to count from: registered 30 min ago plus the 1 h interval
    // puts the first run 30 min ahead.
    d.AgentCreatedAt = kNow - minutes(30);
    const databaseNextRunInfo n = databaseNextRun("de", kNow, d);
    EXPECT_EQ(n.Source, c.source);
    EXPECT_EQ(n.Tone, c.tone);
    // For a future run just the prefix is compared, not the amount after it; the exact moment is
    // covered by Sort below.
    if (c.in.rfind("in ", 0) == 0) {
      EXPECT_EQ(n.In.rfind("in ", 0), 0u) << n.In;
    } else {
      EXPECT_EQ(n.In, c.in);
    }
    // The sort key is the run's epoch second even when it has passed: -30 min gives 1799928000 -
    // 1800 = 1799926200.
    if (c.nextFromNow) {
      const TimePoint next = kNow + *c.nextFromNow;
      EXPECT_EQ(n.Sort, std::chrono::duration_cast<seconds>(next.time_since_epoch()).count());
      EXPECT_NE(n.At, "—");
    } else {
      EXPECT_EQ(n.At, "—");
      EXPECT_EQ(n.Sort, 0);
    }
  }
  // 2 h 1 min past the fixed hour is overdue.
  DatabaseRow late;
  late.AgentBackupIntervalSeconds = 3600;
  late.BackupScheduleHour = 10;
  late.LastSuccessAt = kNow - hours(25);
  late.AgentLastSeenAt = kNow;
  // The clock moves here, not the row: at 12:01 the 10:00 run is just beyond the 2 h that still
  // count as due, and a sighting 1 min old is still fresh enough to show it.
  const databaseNextRunInfo overdue = databaseNextRun("de", kNow + minutes(1), late);
  EXPECT_EQ(overdue.In, "überfällig");
  EXPECT_EQ(overdue.Tone, "danger");

  DatabaseRow d;
  d.BackupScheduleHour = 7;
  d.AgentBackupIntervalSeconds = 3600;
  EXPECT_EQ(databaseNextRun("en", kNow, d).Source, "daily 7:00 UTC");
}

// The age limits are pinned from both sides: a pending request turns stale between 9 and 11 min, a
// claimed job between 59 and 61 min.
TEST(DatabaseRunState, StoredStatusAndAge) {
  struct Case {
    const char* status;
    std::optional<Duration> requestedAgo, claimedAgo;
    const char* want;
  };
  // Both claimed cases have a request 90 min old, so it is the claim time that ages them. A status
  // without times does not go stale, needs_review stays pending after 5 h, and an unlisted status
  // gives none.
  const Case cases[] = {
      {"pending", minutes(9), {}, "pending"},
      {"pending", minutes(11), {}, "stale"},
      {"queued", {}, {}, "pending"},
      {"claimed", minutes(90), minutes(59), "claimed"},
      {"claimed", minutes(90), minutes(61), "stale"},
      {"running", {}, {}, "claimed"},
      {"success", {}, {}, "completed"},
      {"completed", {}, {}, "completed"},
      {"failed", {}, {}, "failed"},
      {"timed_out", {}, {}, "timed_out"},
      {"cancelled", {}, {}, "cancelled"},
      {"needs_review", hours(5), {}, "pending"},
      {"", {}, {}, "none"},
      {"uploaded", {}, {}, "none"},
  };
  for (const Case& c : cases) {
    std::optional<TimePoint> req, claim;
    if (c.requestedAgo) req = kNow - *c.requestedAgo;
    if (c.claimedAgo) claim = kNow - *c.claimedAgo;
    EXPECT_EQ(normalizeJobRunState(c.status, req, claim, kNow), c.want) << c.status;
  }
}

TEST(BulkParsing, IDsAndHours) {
  const char* a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const char* b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The comma list is read before the repeated fields. Blanks are trimmed, empty and malformed
  // pieces dropped, and the second b and a ignored, so the order is that of first appearance.
  auto ids = parseBulkIDs(std::string(" ") + a + ", nope,," + b + ",00000000-0000-0000-0000-000000000000",
                          {b, " " + std::string(a), "", "x"});
  // The nil UUID parses; the store drops it.
  EXPECT_EQ(ids, (std::vector<UUID>{uuidOf(a), uuidOf(b), UUID()}));
  EXPECT_TRUE(parseBulkIDs("", {}).empty());
  EXPECT_TRUE(parseBulkIDs(" , ,", {"", "  "}).empty());

  // -1 means hourly, which is also the result for an empty field; blanks around a value are
  // accepted.
  const std::pair<const char*, int64_t> good[] = {{"", -1}, {"hourly", -1}, {" hourly ", -1},
                                                  {"0", 0}, {"23", 23},     {" 7 ", 7}};
  for (const auto& [text, want] : good) {
    auto h = parseScheduleHour(text);
    ASSERT_TRUE(h.ok()) << text;
    EXPECT_EQ(*h, want) << text;
  }
  // Bare digits in range or the exact lower-case word pass; signs, fractions, hex, units and other
  // capitals are refused with one common message.
  for (const char* bad : {"24", "-1", "7.5", "Hourly", "0x5", "5h", "+5"}) {
    auto h = parseScheduleHour(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_EQ(h.error().message(), "schedule_hour muss \"hourly\" oder 0-23 sein");
  }
}

TEST(BulkOutcome, RedirectQueryReadsBackAndForgedPiecesAreDropped) {
  const UUID q1 = uuidOf("0f8fad5b-d9cb-469f-a165-70867728950e"), q2 = uuidOf("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  const UUID d1 = uuidOf("16fd2706-8baf-433b-82eb-8c7fada847da"), s1 = uuidOf("886313e1-3b8a-5372-9b90-0c9aee199e5d");
  const UUID f1 = uuidOf("a8098c1a-f86e-11da-bd1a-00112444be1e"), job = uuidOf("6fa459ea-ee8a-3ca4-894e-db77e160355e");
  authifadapter::BulkActionResult r{.Action = "backup_now"};
  // The counts are set by hand below and do not follow from this list. Both q1 and q2 count as
  // queued, but the piece needs a job, so bulk_queued names q1 alone while queued says 2.
  r.Results = {{.DatabaseID = q1, .Status = "queued", .JobID = job.str(), .JobType = "Backup-Now"},
               {.DatabaseID = q2, .Status = "queued"},
               {.DatabaseID = d1, .Status = "deferred"},
               {.DatabaseID = s1, .Status = "skipped"},
               {.DatabaseID = f1, .Status = "failed"}};
  r.Queued = 2;
  r.Deferred = r.Skipped = r.Failed = 1;
  const std::string query = bulkRedirectQuery("backup_now", r);
  const http::Values v = http::parse_query(query);
  EXPECT_EQ(v.get("bulk"), "done");
  EXPECT_EQ(v.get("queued"), "2");
  EXPECT_EQ(v.get("bulk_queued"), q1.str() + ":" + job.str() + ":Backup-Now");
  auto back = bulkResultsFromRequest(v);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 4u);  // q2 has no job and so no piece
  EXPECT_EQ(back->at(q1.str()).JobID, job.str());
  EXPECT_EQ(back->at(q1.str()).JobType, "Backup-Now");
  EXPECT_EQ(back->at(d1.str()).Status, "deferred");
  EXPECT_EQ(back->at(s1.str()).Status, "skipped");
  EXPECT_EQ(back->at(f1.str()).Status, "failed");

  // Pieces the page never writes are not drawn.
  http::Values forged;
  // Of the four queued pieces three fall out: an unlisted job type, a job that is no UUID and a
  // database id that is no UUID. One bad part drops the whole piece, while the well-formed Drill
  // piece after them is kept.
  forged.set("bulk", "done");
  forged.set("bulk_queued", q1.str() + ":" + job.str() + ":<script>," + q2.str() + ":not-a-job:Backup-Now," +
                                "\"><img>:" + job.str() + ":Backup-Now," + d1.str() + ":" + job.str() + ":Drill");
  forged.set("bulk_skipped", "javascript:alert(1), " + s1.str() + " ,,");
  auto kept = bulkResultsFromRequest(forged);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at(d1.str()).JobType, "Drill");
  EXPECT_EQ(kept->at(s1.str()).Status, "skipped");

  // A pause of two: counts only, no lists; the notice reads the counts.
  authifadapter::BulkActionResult p{.Action = "pause"};
  // For a pause, Queued is shown as applied: the notice turns queued=2 into "2 angewendet",
  // although no job was queued.
  p.Results = {{.DatabaseID = q1, .Status = "queued"}, {.DatabaseID = q2, .Status = "queued"}};
  p.Queued = 2;
  const http::Values pv = http::parse_query(bulkRedirectQuery("pause", p));
  EXPECT_EQ(pv.encode(), "action=pause&bulk=done&deferred=0&failed=0&queued=2&skipped=0");
  // The optional must be engaged here, with an empty map: a finished action without lists is not
  // the same as no action.
  EXPECT_TRUE(bulkResultsFromRequest(pv)->empty());
  EXPECT_EQ(bulkNotice("de", pv),
            "Bulk-Aktion Pausieren: 2 angewendet, 0 eingereiht, 0 übersprungen, 0 fehlgeschlagen.");
  // Without bulk=done the counts are ignored, so a stray queued=2 yields neither results nor a
  // notice.
  EXPECT_FALSE(bulkResultsFromRequest(http::parse_query("queued=2")));
  EXPECT_EQ(bulkNotice("de", http::parse_query("queued=2")), "");
}

TEST(DatabasesPageQuery, FilterLinksAndHourOptions) {
  struct Case {
    const char* query;
    const char* want;
  };
  // The page number and empty fields are left out, the rest comes in key order with a leading
  // ampersand for appending to a link. The blanks around the search text survive here.
  const Case cases[] = {
      {"", ""},
      {"page=3", ""},
      {"search=+a%26b+&page=2", "&search=+a%26b+"},
      {"status=paused&engine=mysql&agent=x&per_page=50&search=", "&agent=x&engine=mysql&per_page=50&status=paused"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildDatabaseQueryString(http::parse_query(c.query)), c.want) << c.query;
  // Reading the filter trims the search text, unlike the link above.
  EXPECT_EQ(parseDatabaseFilter(http::parse_query("search=+app+&engine=mysql")).Search, "app");

  auto options = buildScheduleOptions("hourly");
  ASSERT_EQ(options.size(), 25u);
  EXPECT_EQ(options[0].Value, "hourly");
  EXPECT_EQ(options[0].Label, "Stündlich");
  EXPECT_TRUE(options[0].Selected);
  // Hourly takes index 0, so hour h sits at index h + 1.
  EXPECT_EQ(options[8].Value, "7");
  EXPECT_EQ(options[8].Label, "7:00 UTC");
  auto seven = buildScheduleOptions("7");
  int selected = 0;
  for (const auto& o : seven) selected += o.Selected ? 1 : 0;
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(seven[8].Selected);
  // The selection compares text, not numbers: "07" does not match the value "7".
  EXPECT_FALSE(buildScheduleOptions("07")[8].Selected);
}

TEST(DatabaseTexts, FailureLineAndDetail) {
  EXPECT_EQ(databaseFailureLine("de", "", ""), "Letztes Backup fehlgeschlagen");
  EXPECT_EQ(databaseFailureLine("de", "vor 5 Min.", "15.01. 10:00"),
            "Letztes Backup fehlgeschlagen · vor 5 Min. · letzter grüner Lauf: 15.01. 10:00");
  // A port without a host is not shown; below, a host with port 0 appears without the port. Empty
  // fields leave no line.
  EXPECT_EQ(databaseDetail("id", "", 5432, "", ""), "UUID: id");
  EXPECT_EQ(databaseDetail("id", "db.local", 0, "a/b", "j"),
            "UUID: id\nHost/IP: db.local\nStorage-Pfad: a/b\nJob-ID: j");
  EXPECT_EQ(databaseDetail("id", "db.local", 5432, "", ""), "UUID: id\nHost/IP: db.local:5432");
}

}  // namespace
}  // namespace pellomar::api
