// The texts and bounds of the alert worker's rules, as pure functions so
// that each is tested alone: short ids and local times of the messages,
// the window a time-window rule reads, when a database's backup is overdue,
// the row-count manifest's totals, and the texts of anomaly findings.
//
// Times print in the console's local time zone. Pure functions; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/anomaly/anomaly.hpp"
#include "internal/authifadapter/alert_eval_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::api {

// The first 8 characters of an id (the whole id when shorter).
std::string shortID(std::string_view id);
// "HH:MM" and "YYYY-MM-DD HH:MM" of `t`, local time.
std::string clockText(TimePoint t);
std::string dateClockText(TimePoint t);

// A rule's time window reads rows after this time: without a mark the last
// hour before `now`; with one, from kAlertWindowOverlap before the mark,
// but never further back than kAlertWindowFloor before `now`.
inline constexpr Duration kAlertWindowNoMark = base::kHour;
inline constexpr Duration kAlertWindowOverlap = base::kMinute * 5;
inline constexpr Duration kAlertWindowFloor = base::kHour * 24 * 7;
TimePoint alertWindowStart(const std::optional<TimePoint>& mark, TimePoint now);

// "<label> fehlgeschlagen: <name> (Job <short id>, HH:MM)".
std::string jobFailureMessage(std::string_view label, const authifadapter::alertJobRow& job);

// The hours since the last successful backup beyond which the database is
// overdue; none when its backups are switched off (agent interval 0).
// Only for a database that has a successful backup.
std::optional<int> overdueThresholdHours(const authifadapter::overdueCandidateRow& db);
// The backup_overdue message of a database at `now`, or none when it is not
// overdue (or not watched).
inline constexpr int kNeverBackedUpGraceHours = 25;
std::optional<std::string> backupOverdueMessage(const authifadapter::overdueCandidateRow& db, TimePoint now);

std::string agentOfflineMessage(const authifadapter::silentAgentRow& a);
std::string coverageLossMessage(const authifadapter::CoverageSignalAgent& a);
// The measured RPO in hours: the drill's when there is one with an RPO,
// else the newest backup's age, else 0.
double measuredRPOHours(const authifadapter::ComplianceRow& r);
std::string rpoBreachMessage(const authifadapter::ComplianceRow& r);
std::string rtoBreachMessage(const authifadapter::ComplianceRow& r);

// The totals of a row-count manifest: the rows of its entries above 0 and
// its "table_count". OK only for an object with a numeric "table_count" and
// an array "tables"; anything else (empty, null, not JSON, keys missing)
// gives no point.
struct rowCountTotals {
  double Rows = 0;
  double Tables = 0;
  bool OK = false;
};
rowCountTotals parseRowCountTotals(std::string_view manifest);

// The earliest At of `findings` (not empty); the first on equal times.
TimePoint earliestAnomalyAt(const std::vector<anomaly::Finding>& findings);
// "<label>: beobachtet %.0f, Median %.0f, MAD %.0f".
std::string findingMessage(const anomaly::Finding& f);
// "Anomalie auf dem Backup-Strom: <name> — <findings joined by "; ">
// (Faktor %.1fx)", and " — letzter sauberer Punkt vor dem Ereignis: <RFC
// 3339 UTC>" when there is a clean point.
std::string anomalyAlertMessage(std::string_view database, const std::vector<anomaly::Finding>& findings,
                                TimePoint cleanPoint, bool cleanValid, double factor);

}  // namespace pellomar::api
