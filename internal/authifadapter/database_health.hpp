// The rules that judge a protected database from its evidence
// (InventoryStore's health list): the freshness of its backups, its
// overall health, and the state of its point-in-time recovery. Pure: no
// database access; `now` is the caller's. Labels are German and are
// translated by the caller; tones are "success", "warning" and "danger".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/base/time.hpp"

namespace pellomar::authifadapter {

// How long a backup stays fresh when nothing shorter applies.
inline constexpr int64_t kBackupFreshHours = 25;

// A failed last backup is ("danger", "Fehler"), none yet ("warning", "noch
// kein Backup"). Otherwise the last success may be 25 h old, or, without a
// fixed hour and with an agent interval above 0, twice the interval rounded
// up to whole hours (at least 1); older is ("warning", "veraltet"), else
// ("success", "OK"). An interval of 0 (periodic backups off) keeps the 25 h
// rule: a database nobody backs up any more does turn stale.
std::pair<std::string, std::string> backupFreshnessTone(std::string_view lastStatus,
                                                        std::optional<TimePoint> lastSuccess,
                                                        std::optional<int64_t> agentIntervalSeconds,
                                                        std::optional<int64_t> scheduleHour, TimePoint now);

// Lifecycle first ("stillgelegt" danger, "Prüfung" and "pausiert"
// warning), then a freshness that is not "success", then the restore
// evidence: a failed test or drill "Restore-Test fehlgeschlagen", a passed
// one "OK", neither "Restore-Test offen".
std::pair<std::string, std::string> databaseHealth(std::string_view lifecycle, std::string_view lastStatus,
                                                   std::optional<TimePoint> lastSuccess,
                                                   std::optional<int64_t> agentIntervalSeconds,
                                                   std::optional<int64_t> scheduleHour, bool hasRestoreTest,
                                                   bool restoreTestOK, bool hasDrill, bool drillOK, TimePoint now);

// "off", "disabled", "enabling", "active" or "degraded". Fresh: seen less
// than `window` ago (a window of 0 or less is never fresh). Without the
// switch on: "off" with no base backup, else "disabled". With it on and the
// base backup pending, uploading or absent: "enabling" while fresh or never
// seen, else "degraded"; otherwise "active" only for an uploaded base
// backup, archiving reported without error and a fresh agent.
std::string DerivePITRStatus(std::optional<bool> walToggle, bool archiving, std::string_view archiveError,
                             std::string_view basebackupStatus, std::optional<TimePoint> lastSeen, Duration window,
                             TimePoint now);

}  // namespace pellomar::authifadapter
