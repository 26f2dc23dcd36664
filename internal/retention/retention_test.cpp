/*
 * Runs the retention rule over a table of cases and checks the period numbers at their boundaries.
 * Each case gives backups as small numbers with times, and `run` turns them into real records,
 * calls `Expired` and translates the result back into numbers. The expected lists therefore check
 * the order as well as the choice.
 */
#include "internal/retention/retention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/base/format.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/local_zone.hpp"

namespace pellomar::retention {
namespace {

using platform::id::UUID;

// The text must be valid RFC 3339, since the result is dereferenced unchecked.
TimePoint at(const std::string& text) { return *platform::text::parse_rfc3339(text); }

// Backups are named by a number; the number orders their UUID texts.
UUID idOf(int n) { return *UUID::parse(base::strf("00000000-0000-4000-8000-%012d", n)); }

// One backup of a case: its number, its completion time and whether it is on hold.
struct Given {
  int n;
  const char* completed;
  bool hold = false;
};

// One row of the table. `tz` is a POSIX zone string, whose sign runs against the usual one:
// "<+01>-1" is one hour east of UTC. It stands last so that most rows can leave it out.
struct Case {
  const char* what;
  std::vector<Given> backups;
  int64_t days, daily, weekly, monthly;
  const char* now;
  std::vector<int> expired;  // oldest first
  const char* tz = "UTC0";
};

std::vector<int> run(const Case& c) {
  // The zone must be in force before `Expired` runs, because the cut-off is reckoned in local
  // time. The times themselves carry a Z and do not depend on it.
  test::InZone zone(c.tz);
  std::vector<Backup> in;
  for (const Given& g : c.backups) in.push_back({idOf(g.n), at(g.completed), g.hold});
  // Kept to show afterwards that `Expired` sorted a copy and not the caller's list.
  const std::vector<Backup> copy = in;
  std::vector<int> out;
  // The outer loop follows the order of the result, so a wrong order fails the comparison just
  // like a wrong backup.
  for (const Backup& b : Expired(in, c.days, c.daily, c.weekly, c.monthly, at(c.now))) {
    for (const Given& g : c.backups) {
      if (idOf(g.n) == b.ID) out.push_back(g.n);
    }
  }
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(in[i].ID, copy[i].ID) << "the input stays in its order";
  return out;
}

TEST(Expired, TheRuleOfOneDatabase) {
  const char* now = "2026-06-01T12:00:00Z";
  // With 30 days the cut-off is 2 May 12:00, so all three are past it, and only number 1 stays, as
  // the newest.
  const std::vector<Given> threeOld = {
      {1, "2026-04-22T12:00:00Z"}, {2, "2026-04-12T12:00:00Z"}, {3, "2026-04-02T12:00:00Z"}};  // 40, 50, 60 days old
  // The numbers after the backups are the base days and the daily, weekly and monthly counts. Take
  // the row on independent tiers: two daily slots keep 4 and 3, two monthly slots keep 4 for May
  // and 3 for March, so 1 and 2 expire. In the last row, backup 3 stays as the newest although it
  // is on hold, the one daily slot goes to 2, and 1 expires.
  const Case cases[] = {
      {"an empty list", {}, 30, 0, 0, 0, now, {}},
      {"retention 0 days expires nothing, whatever the tiers", threeOld, 0, 1, 1, 1, now, {}},
      {"negative retention days", threeOld, -5, 0, 0, 0, now, {}},
      {"the newest of one backup 400 days old stays", {{1, "2025-04-27T12:00:00Z"}}, 30, 0, 0, 0, now, {}},
      {"40, 50 and 60 days old with 30 days: the two older, oldest first", threeOld, 30, 0, 0, 0, now, {3, 2}},
      {"completed exactly at the cut-off has expired, a second later has not",
       {{1, "2026-05-30T12:00:00Z"}, {2, "2026-05-02T12:00:01Z"}, {3, "2026-05-02T12:00:00Z"}},
       30,
       0,
       0,
       0,
       now,
       {3}},
      {"the cut-off moves calendar days of the local zone across summer time",
       // 9 April 12:00 CEST back 30 days is 10 March 12:00 CET (11:00 UTC),
       // not 10:00 UTC as 30 times 24 hours would give.
       {{1, "2026-04-08T12:00:00Z"},
        {2, "2026-03-10T11:00:01Z"},
        {3, "2026-03-10T11:00:00Z"},
        {4, "2026-03-10T10:30:00Z"}},
       30,
       0,
       0,
       0,
       "2026-04-09T10:00:00Z",
       {4, 3},
       "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"equal times: the UUID that sorts first is the newer and takes the slots",
       {{6, "2026-04-01T08:00:00Z"}, {5, "2026-04-01T08:00:00Z"}, {9, "2026-05-31T08:00:00Z"}},
       30,
       2,
       0,
       0,
       now,
       {6}},
      {"equal times and nothing newer: the first UUID is the newest",
       {{8, "2026-04-01T08:00:00Z"}, {7, "2026-04-01T08:00:00Z"}},
       30,
       0,
       0,
       0,
       now,
       {8}},
      {"2 daily over three days of 10:00 and 18:00: the two latest days' 18:00 stay",
       {{1, "2026-04-01T10:00:00Z"},
        {2, "2026-04-01T18:00:00Z"},
        {3, "2026-04-02T10:00:00Z"},
        {4, "2026-04-02T18:00:00Z"},
        {5, "2026-04-03T10:00:00Z"},
        {6, "2026-04-03T18:00:00Z"}},
       30,
       2,
       0,
       0,
       now,
       {1, 2, 3, 5}},
      {"days without backups are not counted",
       {{1, "2026-03-01T10:00:00Z"}, {2, "2026-03-05T10:00:00Z"}, {3, "2026-03-09T10:00:00Z"}},
       30,
       3,
       0,
       0,
       now,
       {}},
      {"weeks begin on Thursday: Wednesday and the next Thursday are two weeks",
       {{1, "2026-01-07T12:00:00Z"}, {2, "2026-01-08T12:00:00Z"}},
       30,
       0,
       2,
       0,
       now,
       {}},
      {"Monday and the following Wednesday are one week",
       {{1, "2026-01-12T12:00:00Z"}, {2, "2026-01-14T12:00:00Z"}},
       30,
       0,
       2,
       0,
       now,
       {1}},
      {"months are UTC: 00:30 on 1 February one hour east of UTC is January",
       {{1, "2026-01-15T12:00:00Z"}, {2, "2026-01-31T23:30:00Z"}, {3, "2026-02-10T12:00:00Z"}},
       30,
       0,
       0,
       2,
       now,
       {1},
       "<+01>-1"},
      {"the tiers are independent and only protect",
       {{1, "2026-02-20T12:00:00Z"},
        {2, "2026-03-20T12:00:00Z"},
        {3, "2026-03-21T12:00:00Z"},
        {4, "2026-05-30T12:00:00Z"}},
       30,
       2,
       0,
       2,
       now,
       {1, 2}},
      {"a backup on hold takes no period of a tier",
       {{1, "2026-04-01T12:00:00Z"}, {2, "2026-04-02T12:00:00Z", true}, {3, "2026-04-03T12:00:00Z"}},
       30,
       2,
       0,
       0,
       now,
       {}},
      {"all on hold: nothing expires",
       {{1, "2026-01-01T12:00:00Z", true}, {2, "2026-02-01T12:00:00Z", true}, {3, "2026-03-01T12:00:00Z", true}},
       30,
       1,
       1,
       1,
       now,
       {}},
      {"the newest stays even on hold, and holds no slot",
       {{1, "2026-03-01T12:00:00Z"}, {2, "2026-03-02T12:00:00Z"}, {3, "2026-03-03T12:00:00Z", true}},
       30,
       1,
       0,
       0,
       now,
       {1}},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure, which would otherwise show only two lists of
    // numbers.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c), c.expired);
  }
}

TEST(Expired, PeriodNumbersAreUTC) {
  // The last second of one period and the first of the next are checked in pairs, so an error of
  // one second would show.
  EXPECT_EQ(dayPeriod(at("1970-01-01T23:59:59Z")), 0);
  EXPECT_EQ(dayPeriod(at("1970-01-02T00:00:00Z")), 1);
  // 7 January 1970 was a Wednesday; the new week starts 604800 seconds after the epoch, on
  // Thursday the 8th.
  EXPECT_EQ(weekPeriod(at("1970-01-07T23:59:59Z")), 0);
  EXPECT_EQ(weekPeriod(at("1970-01-08T00:00:00Z")), 1);
  EXPECT_EQ(monthPeriod(at("2026-01-31T23:30:00Z")), 2026 * 12 + 1);
  EXPECT_EQ(monthPeriod(at("2026-12-01T00:00:00Z")), 2026 * 12 + 12);
}

}  // namespace
}  // namespace pellomar::retention
