/*
 * Turns the evidence about one database into a tone and a label, and its recovery inputs into a
 * status word. databaseHealth settles three lifecycle states itself, passes the backup evidence to
 * backupFreshnessTone, and weighs restore tests and drills only when the tone that comes back is
 * "success". In each function the first matching rule returns, so the order of the checks is their
 * precedence. DerivePITRStatus calls neither of the others and measures silence against the window
 * it is given.
 */
#include "internal/authifadapter/database_health.hpp"

#include <chrono>

namespace pellomar::authifadapter {

std::pair<std::string, std::string> backupFreshnessTone(std::string_view lastStatus,
                                                        std::optional<TimePoint> lastSuccess,
                                                        std::optional<int64_t> agentIntervalSeconds,
                                                        std::optional<int64_t> scheduleHour, TimePoint now) {
  if (lastStatus == "failed") return {"danger", "Fehler"};
  if (!lastSuccess) return {"warning", "noch kein Backup"};
  int64_t hours = kBackupFreshHours;
  if (!scheduleHour && agentIntervalSeconds && *agentIntervalSeconds > 0) {
    // Two intervals, in whole hours rounded up, at least one.
    const int64_t twice = 2 * *agentIntervalSeconds;
    // An interval of 6000 s doubles to 12000 s, which is 3 whole hours with 1200 s left over, so
    // the limit becomes 4 hours.
    hours = twice / 3600 + (twice % 3600 != 0 ? 1 : 0);
    if (hours < 1) hours = 1;
  }
  // The comparison is strict, so a backup exactly as old as the limit is still "OK".
  if (now - *lastSuccess > std::chrono::hours(hours)) return {"warning", "veraltet"};
  return {"success", "OK"};
}

std::pair<std::string, std::string> databaseHealth(std::string_view lifecycle, std::string_view lastStatus,
                                                   std::optional<TimePoint> lastSuccess,
                                                   std::optional<int64_t> agentIntervalSeconds,
                                                   std::optional<int64_t> scheduleHour, bool hasRestoreTest,
                                                   bool restoreTestOK, bool hasDrill, bool drillOK, TimePoint now) {
  if (lifecycle == "tombstoned") return {"danger", "stillgelegt"};
  if (lifecycle == "needs_review") return {"warning", "Prüfung"};
  if (lifecycle == "paused") return {"warning", "pausiert"};
  auto fresh = backupFreshnessTone(lastStatus, lastSuccess, agentIntervalSeconds, scheduleHour, now);
  // The tone string is the link between the two functions: renaming "success" there would make
  // this return early for fresh backups too.
  if (fresh.first != "success") return fresh;
  // One failure outweighs a pass of the other kind.
  if ((hasRestoreTest && !restoreTestOK) || (hasDrill && !drillOK)) return {"warning", "Restore-Test fehlgeschlagen"};
  if (hasRestoreTest || hasDrill) return {"success", "OK"};
  return {"warning", "Restore-Test offen"};
}

std::string DerivePITRStatus(std::optional<bool> walToggle, bool archiving, std::string_view archiveError,
                             std::string_view basebackupStatus, std::optional<TimePoint> lastSeen, Duration window,
                             TimePoint now) {
  // lastSeen is tested first because the subtraction dereferences it.
  const bool fresh = lastSeen && window > Duration::zero() && now - *lastSeen < window;
  if (!walToggle.value_or(false)) return basebackupStatus.empty() ? "off" : "disabled";
  if (basebackupStatus.empty() || basebackupStatus == "pending" || basebackupStatus == "uploading") {
    return fresh || !lastSeen ? "enabling" : "degraded";
  }
  // A cancelled or timed-out base backup is no restore point either.
  if (basebackupStatus == "uploaded" && archiving && archiveError.empty() && fresh) return "active";
  return "degraded";
}

}  // namespace pellomar::authifadapter
