// The judging rules of a protected database: freshness, health and the
// point-in-time recovery state, as tables over the times that matter.
#include "internal/authifadapter/database_health.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pellomar::authifadapter {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed instant instead of the real clock: the cases sit one second either side of a limit, and
// a moving `now` would make them depend on how fast the test runs.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

// Each limit is checked on both sides, because the rule is a strict comparison: with an interval
// of 3600 s the limit is 2 h, so an age of exactly 2 h is "OK" and one more second is "veraltet".
TEST(BackupFreshness, AgeAgainstTheThresholdThatApplies) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<Duration> age;  // of the last success; none: no success
    std::optional<int64_t> interval;
    std::optional<int64_t> hour;
    std::string tone, label;
  };
  // The rows with hour 7 also carry an interval of 3600 s, which alone would give a limit of 2 h.
  // That they stay fresh up to 25 h shows that a fixed hour switches the interval rule off.
  const Case cases[] = {
      {"failed wins over a fresh success", "failed", minutes(5), 3600, {}, "danger", "Fehler"},
      {"never succeeded", "running", {}, 3600, {}, "warning", "noch kein Backup"},
      {"fixed hour: 24 h is fresh", "success", hours(24), 3600, 7, "success", "OK"},
      {"fixed hour: 25 h is still fresh", "success", hours(25), 3600, 7, "success", "OK"},
      {"fixed hour: stale after 25 h", "success", hours(25) + seconds(1), 3600, 7, "warning", "veraltet"},
      {"interval 1 h: fresh at 2 h", "success", hours(2), 3600, {}, "success", "OK"},
      {"interval 1 h: stale after 2 h", "success", hours(2) + seconds(1), 3600, {}, "warning", "veraltet"},
      {"interval 1.5 h rounds up to 3 h", "success", hours(3), 5400, {}, "success", "OK"},
      {"interval 1.5 h: stale after 3 h", "success", hours(3) + seconds(1), 5400, {}, "warning", "veraltet"},
      {"tiny interval: at least 1 h", "success", minutes(59), 60, {}, "success", "OK"},
      {"tiny interval: stale after 1 h", "success", hours(1) + seconds(1), 60, {}, "warning", "veraltet"},
      {"interval 0 is fresh for 25 h", "success", hours(24), 0, {}, "success", "OK"},
      {"interval 0 turns stale after 25 h", "success", hours(26), 0, {}, "warning", "veraltet"},
      {"interval not reported: 25 h", "success", hours(24), {}, {}, "success", "OK"},
      {"interval not reported: stale after 25 h", "success", hours(26), {}, {}, "warning", "veraltet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TimePoint> last;
    // Without an age `last` stays empty, which is how a case says that no backup ever succeeded.
    if (c.age) last = kNow - *c.age;
    auto [tone, label] = backupFreshnessTone(c.status, last, c.interval, c.hour, kNow);
    EXPECT_EQ(tone, c.tone);
    EXPECT_EQ(label, c.label);
  }
}

// Cases follow the order of precedence: a case for an earlier rule often carries evidence that a
// later rule would judge differently, so swapping two checks in databaseHealth shows up as a wrong
// label.
TEST(DatabaseHealth, LifecycleThenFreshnessThenRestoreEvidence) {
  struct Case {
    const char* name;
    std::string lifecycle, status;
    std::optional<Duration> age;
    bool hasTest, testOK, hasDrill, drillOK;
    std::string tone, label;
  };
  // The paused case has a failed backup and no success, yet expects "pausiert"; the stale case has
  // a passed test, yet expects "veraltet". A new rule needs a case like these against the rules
  // around it.
  const Case cases[] = {
      {"tombstoned whatever its backups", "tombstoned", "success", minutes(1), true, true, false, false, "danger",
       "stillgelegt"},
      {"needs review", "needs_review", "failed", {}, false, false, false, false, "warning", "Prüfung"},
      {"paused whatever its backups", "paused", "failed", {}, true, true, true, true, "warning", "pausiert"},
      {"a failed backup", "active", "failed", minutes(1), true, true, false, false, "danger", "Fehler"},
      {"stale before evidence", "active", "success", hours(30), true, true, false, false, "warning", "veraltet"},
      {"passed test, failed drill", "active", "success", minutes(1), true, true, true, false, "warning",
       "Restore-Test fehlgeschlagen"},
      {"failed test", "active", "success", minutes(1), true, false, false, false, "warning",
       "Restore-Test fehlgeschlagen"},
      {"passed drill alone", "active", "success", minutes(1), false, false, true, true, "success", "OK"},
      {"passed test alone", "active", "success", minutes(1), true, true, false, false, "success", "OK"},
      {"neither", "active", "success", minutes(1), false, false, false, false, "warning", "Restore-Test offen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TimePoint> last;
    if (c.age) last = kNow - *c.age;
    // Interval and schedule hour are passed empty, so the 25 h limit applies to every case here:
    // an age of 30 h is stale and one of a minute is fresh. The interval arithmetic is left to the
    // freshness test.
    auto [tone, label] =
        databaseHealth(c.lifecycle, c.status, last, {}, {}, c.hasTest, c.testOK, c.hasDrill, c.drillOK, kNow);
    EXPECT_EQ(tone, c.tone);
    EXPECT_EQ(label, c.label);
  }
}

// Starting from the one "active" case, the "degraded" cases with an uploaded base backup each
// spoil a single condition: the heartbeat, the archiver error, the archiving flag or the window.
// That shows each condition is needed by itself.
TEST(PITRStatus, SwitchBaseBackupArchivingAndHeartbeat) {
  struct Case {
    const char* name;
    std::optional<bool> toggle;
    bool archiving;
    std::string error, basebackup;
    std::optional<Duration> seen;  // ago; none: never
    Duration window;
    std::string want;
  };
  // With this window an agent seen 1 minute ago is fresh and one seen 10 minutes ago is silent.
  // Only the last case replaces it, with zero, and there even a heartbeat at this very instant
  // does not count as fresh.
  const Duration w = minutes(5);
  const Case cases[] = {
      {"no switch, no base backup", {}, false, "", "", minutes(1), w, "off"},
      {"switch off, no base backup", false, true, "", "", minutes(1), w, "off"},
      {"switch off with a base backup", false, true, "", "uploaded", minutes(1), w, "disabled"},
      {"on, base backup pending, fresh", true, false, "", "pending", minutes(1), w, "enabling"},
      {"on, no base backup, never seen", true, false, "", "", {}, w, "enabling"},
      {"on, uploading, silent", true, false, "", "uploading", minutes(10), w, "degraded"},
      {"on, uploaded, archiving, fresh", true, true, "", "uploaded", minutes(1), w, "active"},
      {"on, uploaded, agent silent 10 min", true, true, "", "uploaded", minutes(10), w, "degraded"},
      {"on, uploaded, archiver error", true, true, "disk full", "uploaded", minutes(1), w, "degraded"},
      {"on, uploaded, archiving not reported", true, false, "", "uploaded", minutes(1), w, "degraded"},
      {"on, base backup failed", true, true, "", "failed", minutes(1), w, "degraded"},
      {"on, base backup cancelled", true, true, "", "cancelled", minutes(1), w, "degraded"},
      {"on, base backup timed out", true, true, "", "timed_out", minutes(1), w, "degraded"},
      {"a window of 0 is never fresh", true, true, "", "uploaded", seconds(0), Duration::zero(), "degraded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TimePoint> seen;
    // An empty `seen` is not the same as an old one: while the base backup is outstanding, never
    // seen gives "enabling" and silent for 10 minutes gives "degraded".
    if (c.seen) seen = kNow - *c.seen;
    EXPECT_EQ(DerivePITRStatus(c.toggle, c.archiving, c.error, c.basebackup, seen, c.window, kNow), c.want);
  }
}

}  // namespace
}  // namespace pellomar::authifadapter
