// The alert rules' texts and bounds as tables: short ids and local times,
// the window a time-window rule reads, the overdue thresholds, the
// row-count totals of a manifest and the anomaly messages.
#include "internal/api/alerts/rules.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/alert_eval_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using authifadapter::overdueCandidateRow;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
TimePoint at(const char* rfc3339) { return *platform::text::parse_rfc3339(rfc3339); }

// Messages print local times: these tests read them in Central European
// time (UTC+1 in March).
class AlertRuleTexts : public ::testing::Test {
 protected:
  // In this POSIX zone notation a negative offset lies east of Greenwich, so CET-1 is UTC+1.
  // Summer time runs from the last Sunday in March to the last Sunday in October; the dates used
  // here, 1 and 10 March 2026, still fall in winter time. As a member, the zone object lives as
  // long as the fixture of each test.
  test::InZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

// Compares finished texts, so a change to wording, rounding or time zone handling shows up here.
// 07:05:09 UTC must appear as 08:05, with the seconds cut off rather than rounded.
TEST_F(AlertRuleTexts, MessagesShortIDsAndTimes) {
  const TimePoint t = at("2026-03-01T07:05:09Z");
  authifadapter::ComplianceRow rpo;
  rpo.DatabaseName = "shop";
  rpo.RPOHours = 4;
  rpo.HasBackup = true;
  rpo.ActualRPOHrs = 4.56;
  // A copy that keeps the backup's 4.56 h, so the expected 2.5 h proves that the drill's figure
  // takes precedence.
  authifadapter::ComplianceRow drillRPO = rpo;
  drillRPO.HasDrill = true;
  drillRPO.DrillRPOMs = 9'000'000;  // 2.5 h
  authifadapter::ComplianceRow noEvidence = rpo;
  // ActualRPOHrs still holds 4.56, yet the text must say 0.0: the value counts only together with
  // HasBackup.
  noEvidence.HasBackup = false;
  authifadapter::ComplianceRow rto = rpo;
  // One decimal is printed, rounded: 42.26 becomes 42.3, as 4.56 above becomes 4.6.
  rto.ActualRTOMin = 42.26;
  rto.RTOMinutes = 30;
  const struct {
    std::string got, want;
  } cases[] = {
      {shortID("0123456789abcdef"), "01234567"},
      {shortID("abc"), "abc"},
      {shortID(""), ""},
      {jobFailureMessage("PITR-Restore fehlgeschlagen", {.ID = "5f0c1d2e-aaaa", .Name = "app", .At = t}),
       "PITR-Restore fehlgeschlagen fehlgeschlagen: app (Job 5f0c1d2e, 08:05)"},
      {jobFailureMessage("Job-Zeitüberschreitung", {.ID = "job7", .Name = "", .At = t}),
       "Job-Zeitüberschreitung fehlgeschlagen:  (Job job7, 08:05)"},
      {agentOfflineMessage({.ID = "agent-123456", .Name = "db-host", .LastSeenAt = t}),
       "Agent offline: db-host (agent-12, letzter Heartbeat 08:05)"},
      {coverageLossMessage({.AgentID = "a1", .Name = "h", .Reason = "zero_discovered", .Detail = ""}),
       "Coverage-Verlust: h (a1, Grund: zero_discovered)"},
      {coverageLossMessage({.AgentID = "a1", .Name = "h", .Reason = "discovery_error", .Detail = "refused"}),
       "Coverage-Verlust: h (a1, Grund: discovery_error) — refused"},
      {rpoBreachMessage(rpo), "RPO-Ziel verletzt: shop (gemessen 4.6 h, Soll: 4 h)"},
      {rpoBreachMessage(drillRPO), "RPO-Ziel verletzt: shop (gemessen 2.5 h, Soll: 4 h)"},
      {rpoBreachMessage(noEvidence), "RPO-Ziel verletzt: shop (gemessen 0.0 h, Soll: 4 h)"},
      {rtoBreachMessage(rto), "RTO-Ziel verletzt: shop (gemessen 42.3 min, Soll: 30 min)"},
      {dateClockText(t), "2026-03-01 08:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AlertWindow, FromTheMarkWithOverlapNeverBeyondSevenDays) {
  const TimePoint now = at("2026-03-10T12:00:00Z");
  // The fourth and fifth rows sit on either side of the floor. A mark 7 days less 5 minutes old
  // lands exactly on 7 days after the overlap is taken off; one a minute younger in distance from
  // the floor would reach 7 days and 1 minute back, and is cut.
  const struct {
    std::optional<TimePoint> mark;
    TimePoint want;
  } cases[] = {
      {std::nullopt, now - 1h},
      {now - 2min, now - 7min},
      {now - 3h, now - 3h - 5min},
      {now - 24h * 7 + 5min, now - 24h * 7},
      {now - 24h * 7 + 4min, now - 24h * 7},
      {now - 24h * 30, now - 24h * 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alertWindowStart(c.mark, now), c.want)
        << (c.mark ? platform::text::format_rfc3339(*c.mark) : std::string("no mark"));
  }
}

TEST_F(AlertRuleTexts, OverdueThresholdsAndMessages) {
  const TimePoint now = at("2026-03-10T12:00:00Z");
  // Builds one candidate row relative to now. An empty age leaves LastSuccessAt unset, which
  // selects the never-backed-up branch. The default registration of 30 days lies far beyond the 25
  // hour grace, so only rows that pass their own value test that limit.
  auto db = [&](std::optional<int32_t> rpo, std::optional<int64_t> interval, std::optional<int32_t> hour,
                std::optional<Duration> age, bool fixture = false, Duration registered = 24h * 30) {
    overdueCandidateRow r;
    r.ID = "d";
    r.Name = "shop";
    r.RPOHours = rpo;
    r.IntervalSeconds = interval;
    r.ScheduleHour = hour;
    if (age) r.LastSuccessAt = now - *age;
    r.CreatedAt = now - registered;
    r.IsFixture = fixture;
    return r;
  };
  // Each row gives the expected threshold and the expected message, where no message means not
  // overdue. Now is 13:00 local time, so a backup 4.5 h old prints as 08:30. The rows pair an age
  // exactly on the limit with one just past it: 2 h stays silent, and 2 h and 1 s raises an alert
  // although its age still prints as 2.0h.
  const struct {
    const char* what;
    overdueCandidateRow row;
    std::optional<int> threshold;
    std::optional<std::string> message;
  } cases[] = {
      {"RPO 4h, 4.5h old", db(4, 3600, std::nullopt, 270min), 4,
       "Backup ueberfaellig: shop (RPO 4.5h, Soll: 4h, letztes Backup: 2026-03-10 08:30)"},
      {"RPO 4h, exactly 4h old", db(4, 3600, std::nullopt, 4h), 4, std::nullopt},
      {"a target beats an interval of 0", db(4, 0, std::nullopt, 5h), 4,
       "Backup ueberfaellig: shop (RPO 5.0h, Soll: 4h, letztes Backup: 2026-03-10 08:00)"},
      {"interval 3600s: 2h", db(std::nullopt, 3600, std::nullopt, 2h), 2, std::nullopt},
      {"interval 3600s, just over 2h", db(std::nullopt, 3600, std::nullopt, 2h + 1s), 2,
       "Backup ueberfaellig: shop (RPO 2.0h, Soll: 2h, letztes Backup: 2026-03-10 10:59)"},
      {"interval 5400s: 3h", db(std::nullopt, 5400, std::nullopt, 3h), 3, std::nullopt},
      {"interval 60s: at least 1h", db(std::nullopt, 60, std::nullopt, 61min), 1,
       "Backup ueberfaellig: shop (RPO 1.0h, Soll: 1h, letztes Backup: 2026-03-10 11:59)"},
      {"target 0 falls through to the interval", db(0, 5400, std::nullopt, 1h), 3, std::nullopt},
      {"interval 0: switched off", db(std::nullopt, 0, std::nullopt, 24h * 9), std::nullopt, std::nullopt},
      {"a fixed hour: 25h", db(std::nullopt, 3600, 3, 24h), 25, std::nullopt},
      {"no agent: 25h", db(std::nullopt, std::nullopt, std::nullopt, 26h), 25,
       "Backup ueberfaellig: shop (RPO 26.0h, Soll: 25h, letztes Backup: 2026-03-09 11:00)"},
      {"negative interval: 25h", db(std::nullopt, -5, std::nullopt, 24h), 25, std::nullopt},
      {"never, registered 25h ago", db(std::nullopt, 3600, std::nullopt, std::nullopt, false, 25h), 25, std::nullopt},
      {"never, registered just over 25h ago", db(std::nullopt, 3600, std::nullopt, std::nullopt, false, 25h + 1s), 25,
       "Backup ueberfaellig: shop (nie gesichert, registriert seit 2026-03-09 11:59, Karenz 25h)"},
      {"never, a fixture", db(std::nullopt, 3600, std::nullopt, std::nullopt, true, 24h * 9), 25, std::nullopt},
      {"never, interval 0", db(std::nullopt, 0, std::nullopt, std::nullopt, false, 24h * 9), std::nullopt,
       std::nullopt},
      {"a fixture with a backup counts", db(std::nullopt, 3600, std::nullopt, 3h, true), 2,
       "Backup ueberfaellig: shop (RPO 3.0h, Soll: 2h, letztes Backup: 2026-03-10 10:00)"},
  };
  for (const auto& c : cases) {
    // The threshold is defined only for a database with a successful backup, so the threshold
    // column of the "never" rows is not compared; their message still is.
    if (c.row.LastSuccessAt) {
      EXPECT_EQ(overdueThresholdHours(c.row), c.threshold) << c.what;
    }
    EXPECT_EQ(backupOverdueMessage(c.row, now), c.message) << c.what;
  }
}

// The rejected manifests cover empty text, null, broken JSON, a non-object, a missing key and a
// key of the wrong type. An empty table list with a count of 0 is still a valid point, which keeps
// "no tables" apart from "no data".
TEST(RowCountTotals, OnlyAnObjectWithTableCountAndTablesGivesAPoint) {
  const struct {
    const char* manifest;
    bool ok;
    double rows, tables;
  } cases[] = {
      {"", false, 0, 0},
      {"null", false, 0, 0},
      {"{not json", false, 0, 0},
      {"[1,2]", false, 0, 0},
      {"{}", false, 0, 0},
      {R"({"version":1,"tables":[]})", false, 0, 0},
      {R"({"version":1,"table_count":3})", false, 0, 0},
      {R"({"table_count":"3","tables":[]})", false, 0, 0},
      {R"({"table_count":3,"tables":{}})", false, 0, 0},
      {R"({"version":1,"table_count":0,"tables":[]})", true, 0, 0},
      {R"({"version":1,"table_count":5,"tables":[{"schema":"public","table":"a","rows":10},)"
       R"({"schema":"public","table":"b","rows":-4},{"schema":"public","table":"c","rows":0},)"
       R"({"schema":"public","table":"d"},{"schema":"public","table":"e","rows":"7"},)"
       R"({"schema":"public","table":"f","rows":32}]})",
       true, 42, 5},
  };
  // In the last row only 10 and 32 add up, to 42; the entries with -4, 0, no rows and the text "7"
  // add nothing. It lists six entries but states a table_count of 5, and 5 is expected, so the
  // stated count is what must be reported. The sums are small whole numbers, which doubles hold
  // exactly, so plain equality is enough.
  for (const auto& c : cases) {
    const rowCountTotals t = parseRowCountTotals(c.manifest);
    EXPECT_EQ(t.OK, c.ok) << c.manifest;
    EXPECT_EQ(t.Rows, c.rows) << c.manifest;
    EXPECT_EQ(t.Tables, c.tables) << c.manifest;
  }
}

TEST(AnomalyTexts, FindingsAlertAndEarliestTime) {
  const TimePoint t = at("2026-03-01T10:00:00Z");
  // The fractions check the rounding to whole numbers: 52428800.4 prints as 52428800 and 12.4 as
  // 12.
  const anomaly::Finding size{.Signal = anomaly::kBackupSize,
                              .Observed = 52428800.4,
                              .BaselineMedian = 1048576,
                              .BaselineMAD = 12.4,
                              .At = t + 1h};
  const anomaly::Finding tables{.Signal = anomaly::kTableCount,
                                .Direction = anomaly::Direction::Drop,
                                .Observed = 2,
                                .BaselineMedian = 20,
                                .BaselineMAD = 0,
                                .At = t};
  // Same time as the finding it is copied from, so the search for the earliest time also meets a
  // tie.
  anomaly::Finding tie = tables;
  tie.Signal = anomaly::kRowCount;
  EXPECT_EQ(findingMessage(size), "Backup-Größe: beobachtet 52428800, Median 1048576, MAD 12");
  EXPECT_EQ(findingMessage(tables), "Tabellenanzahl: beobachtet 2, Median 20, MAD 0");
  // The later finding comes first in the list and must stay first in the text: findings are not
  // sorted by time. The clean point, two hours before 10:00 UTC, prints as 08:00 in UTC, so this
  // test needs no local zone.
  EXPECT_EQ(anomalyAlertMessage("app", {size, tables}, t - 2h, true, 4),
            "Anomalie auf dem Backup-Strom: app — Backup-Größe: beobachtet 52428800, Median 1048576, MAD 12; "
            "Tabellenanzahl: beobachtet 2, Median 20, MAD 0 (Faktor 4.0x) — letzter sauberer Punkt vor dem "
            "Ereignis: 2026-03-01T08:00:00Z");
  // A clean point is passed but marked invalid, and the text must leave it out.
  EXPECT_EQ(anomalyAlertMessage("app", {tables}, t - 2h, false, 2.5),
            "Anomalie auf dem Backup-Strom: app — Tabellenanzahl: beobachtet 2, Median 20, MAD 0 (Faktor 2.5x)");
  // The earliest time is not at the front here, so returning the first element would fail.
  EXPECT_EQ(earliestAnomalyAt({size, tables, tie}), t);
  EXPECT_EQ(earliestAnomalyAt({size}), t + 1h);
}

}  // namespace
}  // namespace pellomar::api
