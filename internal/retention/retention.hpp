// The retention rule of one database: which of its successful backups have
// expired. The rule only decides; pruning is someone else's.
//
// A backup expires when it is older than the base retention (completed at
// or before `now` moved back that many calendar days in the console's local
// time zone, at the same wall-clock time), is not on legal hold, and is not
// protected. Protected are the newest backup of the list (always, even on
// hold), and in each tier the newest backup of each of the most recent N
// periods that hold a backup not on hold: UTC days, weeks counted from
// Thursday 1 January 1970 00:00 UTC (not ISO weeks), UTC months. Periods
// without backups are not counted, and the tiers only protect: they never
// shorten the base retention. A base retention below one day expires
// nothing, whatever the tiers say. Backups completed at the same instant are
// ordered by the text of their UUID: the one that sorts first counts as
// the newer.
//
// Pure functions of their arguments (the local zone aside); thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::retention {

struct Backup {
  platform::id::UUID ID;
  TimePoint CompletedAt{};
  bool LegalHold = false;
};

// The expired backups of `backups`, oldest first. The input is not
// reordered or changed.
std::vector<Backup> Expired(const std::vector<Backup>& backups, int64_t retentionDays, int64_t daily, int64_t weekly,
                            int64_t monthly, TimePoint now);

// The period numbers of the tiers, all in UTC: the Unix day, the Unix week
// (604800 seconds from the epoch, a Thursday), and year * 12 + month (1 to
// 12).
int64_t dayPeriod(TimePoint t);
int64_t weekPeriod(TimePoint t);
int64_t monthPeriod(TimePoint t);

}  // namespace pellomar::retention
