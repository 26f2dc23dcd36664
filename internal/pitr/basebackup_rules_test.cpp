/*
 * Checks the retention and requeue rules of base backups on values built in memory, without a
 * database. The helpers number the backups, and ids turns a result back into those numbers, so
 * each expectation reads as a short list in removal order. Completion times are all set relative
 * to one fixed kNow, which is also passed as the current time, so the age limits are hit exactly.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "internal/pitr/basebackup_store.hpp"

namespace pellomar::pitr {
namespace {

const TimePoint kNow = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

// The number fills the last 12 digits of the text, so for small numbers the order of the ids is
// the order of the numbers, which the tie case relies on.
UUID uid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
  return *UUID::parse_any_form(text);
}
const UUID kTenant = uid(900), kDB = uid(901), kOtherDB = uid(902);

// Base backup n of kDB (unless `db` says otherwise), completed `age` ago.
Basebackup bb(int n, Duration age, UUID db = kDB) {
  Basebackup b;
  b.ID = uid(n);
  b.TenantID = kTenant;
  b.DatabaseID = db;
  b.Status = "uploaded";
  // Not zero for any n from 1 up, as a zero end LSN would stop the backup from qualifying.
  b.LSNEnd = 0x1000000 * static_cast<uint64_t>(n);
  b.CompletedAt = kNow - age;
  return b;
}

std::vector<int> ids(const std::vector<Basebackup>& bs) {
  std::vector<int> out;
  // The last group starts at offset 24 and holds only decimal digits here: "000000000007" reads
  // back as 7.
  for (const auto& b : bs) out.push_back(std::stoi(b.ID.str().substr(24)));
  return out;
}

TEST(ExpiredBasebackups, KeepRules) {
  Basebackup pending = bb(7, 90 * kDay);
  pending.Status = "pending";
  Basebackup noEnd = bb(8, 90 * kDay);
  noEnd.LSNEnd = 0;
  const std::vector<Basebackup> monthsOld = {bb(1, 200 * kDay), bb(2, 100 * kDay)};
  // With keep 1, backup 4 stays as the newest and 3 is only 23 hours old, which leaves 1 and 2 to
  // expire.
  const std::vector<Basebackup> ages = {bb(1, 3 * kDay), bb(2, 25 * kHour), bb(3, 23 * kHour), bb(4, kHour)};
  // Equal completion times: the smaller id text counts as the newer.
  const std::vector<Basebackup> tie = {bb(5, 2 * kDay), bb(4, 2 * kDay)};
  const std::vector<Basebackup> twoDBs = {bb(1, 3 * kDay), bb(2, 2 * kDay), bb(3, 3 * kDay, kOtherDB)};
  // With 7 days of retention, 4 and 5 lie inside the window and 3, at 8 days, is the newest one
  // before it, so 1 and 2 go.
  const std::vector<Basebackup> week = {bb(1, 20 * kDay), bb(2, 10 * kDay), bb(3, 8 * kDay), bb(4, 6 * kDay),
                                        bb(5, kDay * 2)};
  const groupKey g{kTenant, kDB};
  struct Case {
    std::string name;
    std::vector<Basebackup> list;
    basebackupKeepMap facts;
    int keep;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"empty", {}, {}, 1, {}},
      {"the newest stays months old", monthsOld, {}, 1, {1}},
      {"24 hours after completion", ages, {}, 1, {1, 2}},
      {"keep 0 means 1", ages, {}, 0, {1, 2}},
      {"keep 2", ages, {}, 2, {1, 2}},
      {"keep 3", ages, {}, 3, {1}},
      {"not qualifying: neither kept nor removed", {pending, noEnd, bb(1, 3 * kDay)}, {}, 1, {}},
      {"equal completion times", tie, {}, 1, {5}},
      {"grouped by database", twoDBs, {}, 1, {1}},
      {"continued by WAL", ages, {{g, {.Continued = {uid(1), uid(2)}}}}, 1, {1}},
      {"not continued", ages, {{g, {.Continued = {}}}}, 1, {1, 2}},
      {"R = 0 keeps all", ages, {{g, {.RetentionDays = 0}}}, 1, {}},
      {"R = 7 with its anchor", week, {{g, {.RetentionDays = 7}}}, 1, {1, 2}},
      {"R = 7, anchor also continued", week, {{g, {.RetentionDays = 7, .Continued = {uid(2)}}}}, 1, {1}},
      {"a running restore keeps all", ages, {{g, {.RestoreInFlight = true}}}, 1, {}},
      {"facts of another database", ages, {{{kTenant, kOtherDB}, {.RetentionDays = 0}}}, 1, {1, 2}},
  };
  for (const Case& c : cases) {
    // The zero minimum age selects the 24 hour default, on which the expected lists depend.
    EXPECT_EQ(ids(ExpiredBasebackups(c.list, kNow, Duration::zero(), c.keep, c.facts)), c.want) << c.name;
  }
  // The oldest first across databases; a minimum age of its own.
  EXPECT_EQ(ids(ExpiredBasebackups(std::vector<Basebackup>{bb(2, 5 * kHour), bb(1, 6 * kHour), bb(3, kHour),
                                                           bb(4, 7 * kHour, kOtherDB), bb(5, 0 * kHour, kOtherDB)},
                                   kNow, 2 * kHour, 1)),
            (std::vector<int>{4, 1, 2}));
}

TEST(ShouldRequeueFailedBasebackup, OnlyFailuresWithoutBytes) {
  struct Case {
    bool success;
    int64_t size;
    bool want;
  };
  for (const Case& c : {Case{false, 0, true}, Case{false, -1, true}, Case{false, 42, false}, Case{true, 0, false}}) {
    EXPECT_EQ(ShouldRequeueFailedBasebackup(c.success, c.size), c.want) << c.success << " " << c.size;
  }
}

}  // namespace
}  // namespace pellomar::pitr
