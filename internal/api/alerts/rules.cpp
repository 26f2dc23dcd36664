/*
 * Builds the German alert texts and the thresholds that decide whether a backup alert fires at
 * all. The functions share no state, and the time-dependent rules take the current time as an
 * argument, so the same input gives the same decision. For overdue backups, the message function
 * asks for the threshold first and returns no text while the database is within it. The RPO text
 * relies on the measurement function to pick between drill and backup figures. Row-count manifests
 * are reduced to two totals and a validity flag, and anomaly findings are joined into one message
 * in the order given.
 */
#include "internal/api/alerts/rules.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/authifadapter/alert_eval_store.hpp"
#include "internal/authifadapter/cockpit_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/json/parse.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

namespace {

// A manifest lists at most kRowCountManifestMaxTables entries; this bounds
// what the database column may hold well above that.
constexpr size_t kManifestMaxBytes = 64 << 20;

}  // namespace

// Counts bytes, not characters. substr clamps the length, so an id shorter than 8 bytes, or an
// empty one, comes back whole without throwing.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string clockText(TimePoint t) { return platform::text::format_local(t, "%H:%M"); }

std::string dateClockText(TimePoint t) { return platform::text::format_local(t, "%Y-%m-%d %H:%M"); }

TimePoint alertWindowStart(const std::optional<TimePoint>& mark, TimePoint now) {
  if (!mark) return now - kAlertWindowNoMark;
  // The later of the two times wins. A mark 3 hours old starts the window 3 h 5 min back; a mark
  // 30 days old is cut to 7 days.
  return std::max(*mark - kAlertWindowOverlap, now - kAlertWindowFloor);
}

std::string jobFailureMessage(std::string_view label, const authifadapter::alertJobRow& job) {
  return strf("%s fehlgeschlagen: %s (Job %s, %s)", label, job.Name, shortID(job.ID), clockText(job.At));
}

// The order of the checks is the rule. A positive RPO target wins even over a switched-off
// interval, while a target of 0 counts as none and falls through. A fixed schedule hour is looked
// at before the interval's length, so it gives the 25 hours whatever a non-zero interval says.
std::optional<int> overdueThresholdHours(const authifadapter::overdueCandidateRow& db) {
  if (db.RPOHours && *db.RPOHours > 0) return *db.RPOHours;
  if (db.IntervalSeconds && *db.IntervalSeconds == 0) return std::nullopt;
  if (db.ScheduleHour) return kNeverBackedUpGraceHours;
  if (!db.IntervalSeconds || *db.IntervalSeconds <= 0) return kNeverBackedUpGraceHours;
  // Twice the interval, so that one missed run alone raises no alert, rounded up to whole hours:
  // 5400 s gives 2 * 5400 / 3600 = 3 h, and 60 s gives 0.03, hence 1 h.
  const auto hours = static_cast<int>(std::ceil(2.0 * static_cast<double>(*db.IntervalSeconds) / 3600.0));
  return std::max(hours, 1);
}

std::optional<std::string> backupOverdueMessage(const authifadapter::overdueCandidateRow& db, TimePoint now) {
  if (db.LastSuccessAt) {
    const auto threshold = overdueThresholdHours(db);
    if (!threshold) return std::nullopt;
    const double age = std::chrono::duration<double>(now - *db.LastSuccessAt).count() / 3600.0;
    // Strictly greater: a backup exactly as old as the threshold is not yet overdue.
    if (!(age > *threshold)) return std::nullopt;
    return strf("Backup ueberfaellig: %s (RPO %.1fh, Soll: %dh, letztes Backup: %s)", db.Name, age, *threshold,
                dateClockText(*db.LastSuccessAt));
  }
  // From here on no backup has ever succeeded. The RPO target plays no part in this branch; the
  // grace period runs from the registration time instead. Fixtures are exempt only here, not once
  // they have a successful backup.
  if (db.IsFixture || (db.IntervalSeconds && *db.IntervalSeconds == 0)) return std::nullopt;
  if (!(now - db.CreatedAt > base::kHour * kNeverBackedUpGraceHours)) return std::nullopt;
  return strf("Backup ueberfaellig: %s (nie gesichert, registriert seit %s, Karenz %dh)", db.Name,
              dateClockText(db.CreatedAt), kNeverBackedUpGraceHours);
}

std::string agentOfflineMessage(const authifadapter::silentAgentRow& a) {
  return strf("Agent offline: %s (%s, letzter Heartbeat %s)", a.Name, shortID(a.ID), clockText(a.LastSeenAt));
}

std::string coverageLossMessage(const authifadapter::CoverageSignalAgent& a) {
  std::string m = strf("Coverage-Verlust: %s (%s, Grund: %s)", a.Name, shortID(a.AgentID), a.Reason);
  if (!a.Detail.empty()) m += " — " + a.Detail;
  return m;
}

double measuredRPOHours(const authifadapter::ComplianceRow& r) {
  // A drill without a positive RPO is passed over and the backup's figure is used. 9,000,000 ms /
  // 3,600,000 gives 2.5 h.
  if (r.HasDrill && r.DrillRPOMs > 0) return static_cast<double>(r.DrillRPOMs) / 3'600'000.0;
  if (r.HasBackup) return r.ActualRPOHrs;
  return 0;
}

std::string rpoBreachMessage(const authifadapter::ComplianceRow& r) {
  return strf("RPO-Ziel verletzt: %s (gemessen %.1f h, Soll: %d h)", r.DatabaseName, measuredRPOHours(r), r.RPOHours);
}

std::string rtoBreachMessage(const authifadapter::ComplianceRow& r) {
  return strf("RTO-Ziel verletzt: %s (gemessen %.1f min, Soll: %d min)", r.DatabaseName, r.ActualRTOMin, r.RTOMinutes);
}

rowCountTotals parseRowCountTotals(std::string_view manifest) {
  rowCountTotals out;
  if (manifest.empty()) return out;
  auto doc = platform::json::parse(manifest, kManifestMaxBytes);
  if (!doc.ok() || !doc->is_object()) return out;
  const auto count = doc->find("table_count");
  const auto tables = doc->find("tables");
  if (count == doc->end() || !count->is_number() || tables == doc->end() || !tables->is_array()) return out;
  for (const nlohmann::json& t : *tables) {
    // A malformed entry is skipped without spoiling the rest of the manifest, so one bad table
    // only leaves its own rows out of the sum.
    if (!t.is_object()) continue;
    const auto rows = t.find("rows");
    if (rows == t.end() || !rows->is_number()) continue;
    const double n = rows->get<double>();
    if (n > 0) out.Rows += n;
  }
  // Taken from the manifest's own count, not from the entries added up above, so the two can
  // differ when entries were skipped.
  out.Tables = count->get<double>();
  out.OK = true;
  return out;
}

TimePoint earliestAnomalyAt(const std::vector<anomaly::Finding>& findings) {
  TimePoint first = findings.front().At;
  for (const anomaly::Finding& f : findings) {
    if (f.At < first) first = f.At;
  }
  return first;
}

std::string findingMessage(const anomaly::Finding& f) {
  return strf("%s: beobachtet %.0f, Median %.0f, MAD %.0f", f.Signal.Label(), f.Observed, f.BaselineMedian,
              f.BaselineMAD);
}

std::string anomalyAlertMessage(std::string_view database, const std::vector<anomaly::Finding>& findings,
                                TimePoint cleanPoint, bool cleanValid, double factor) {
  std::string m = strf("Anomalie auf dem Backup-Strom: %s — ", database);
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) m += "; ";
    m += findingMessage(findings[i]);
  }
  m += strf(" (Faktor %.1fx)", factor);
  // cleanPoint is read only when cleanValid is set; otherwise its value does not matter.
  if (cleanValid) {
    m += " — letzter sauberer Punkt vor dem Ereignis: " + platform::text::format_rfc3339(cleanPoint);
  }
  return m;
}

}  // namespace pellomar::api
