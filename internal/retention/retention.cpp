/*
 * Decides which backups of one database have expired. A copy of the list is sorted newest first,
 * the newest entry and the picks of the three tiers are marked in `keep`, and what is unmarked,
 * not on hold and past the cut-off is returned. The tiers share one routine and differ only in the
 * function that numbers their periods.
 */
#include "internal/retention/retention.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace pellomar::retention {

namespace {

int64_t unixSecondsFloor(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// Rounds down where `/` rounds towards zero: -1 by 86400 gives -1 and not 0, so times before 1970
// do not share period 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Marks in `keep` the newest backup (of `sorted`, newest first) of each of
// the `count` most recent periods that hold one not on hold.
void protectTier(const std::vector<Backup>& sorted, int64_t count, int64_t (*period)(TimePoint),
                 std::vector<bool>& keep) {
  if (count <= 0) return;
  std::set<int64_t> seen;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Skipped before the period is recorded, so a held backup uses up no slot.
    if (sorted[i].LegalHold) continue;
    if (!seen.insert(period(sorted[i].CompletedAt)).second) continue;
    // The period is already inserted, so the size passes `count` at the first one too many.
    if (static_cast<int64_t>(seen.size()) > count) return;
    keep[i] = true;
  }
}

}  // namespace

int64_t dayPeriod(TimePoint t) { return floorDiv(unixSecondsFloor(t), 86400); }

int64_t weekPeriod(TimePoint t) { return floorDiv(unixSecondsFloor(t), 604800); }

// Consecutive across years: December 2026 is 24324, January 2027 is 24325.
int64_t monthPeriod(TimePoint t) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return static_cast<int64_t>(static_cast<int>(d.year())) * 12 + static_cast<unsigned>(d.month());
}

std::vector<Backup> Expired(const std::vector<Backup>& backups, int64_t retentionDays, int64_t daily, int64_t weekly,
                            int64_t monthly, TimePoint now) {
  std::vector<Backup> out;
  if (backups.empty() || retentionDays < 1) return out;

  std::vector<Backup> sorted = backups;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Backup& a, const Backup& b) {
    if (a.CompletedAt != b.CompletedAt) return a.CompletedAt > b.CompletedAt;
    return a.ID.str() < b.ID.str();
  });

  std::vector<bool> keep(sorted.size(), false);
  keep[0] = true;
  protectTier(sorted, daily, dayPeriod, keep);
  protectTier(sorted, weekly, weekPeriod, keep);
  protectTier(sorted, monthly, monthPeriod, keep);

  const TimePoint cutoff = base::add_calendar_days_local(now, -retentionDays);
  // Walking the newest-first list backwards yields the oldest first.
  for (size_t i = sorted.size(); i-- > 0;) {
    const Backup& b = sorted[i];
    if (!b.LegalHold && !keep[i] && b.CompletedAt <= cutoff) out.push_back(b);
  }
  return out;
}

}  // namespace pellomar::retention
