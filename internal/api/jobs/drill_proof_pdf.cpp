// The drill and restore proof documents and their value formats.
#include <algorithm>
#include <cstdio>

#include "internal/api/jobs/drill_proof.hpp"
#include "internal/api/report/report_pdf.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

namespace {

using web::T;

// Lays out the two proof documents and turns their values into text. Each render function opens a
// report, adds its sections from top to bottom as key and value rows, and returns the finished
// bytes. A value that is missing becomes a dash through the small helpers, so its row stays
// visible instead of vanishing. Labels are translated with T, using the German text as the key,
// while status values, outcomes and audit entry names are printed untranslated.
constexpr std::string_view kDash = "—";
// One key width for all sections of both documents, so the values line up down the page.
constexpr double kKeyWidth = 170;

std::string orDash(std::string_view s) { return s.empty() ? std::string(kDash) : std::string(s); }

std::string timeOrDash(const std::optional<TimePoint>& t) { return t ? formatPDFTime(*t) : std::string(kDash); }

// Three states: a check without a result shows a dash and is not mistaken for one that failed.
std::string checkText(std::string_view locale, const std::optional<bool>& ok) {
  if (!ok) return std::string(kDash);
  return *ok ? T(locale, "ok") : T(locale, "fehlgeschlagen");
}

// Work still under way has no outcome yet.
std::string outcome(bool success, bool underWay) {
  // Tested before the success flag, because a drill still queued with success false would
  // otherwise be printed as "failed".
  if (underWay) return std::string(kDash);
  return success ? "verified" : "failed";
}

// Approved is tested first, so SelfApproved has no effect on a drill that nobody approved.
std::string approvalKind(std::string_view locale, const DrillProof& d) {
  if (!d.Approved) return T(locale, "ohne Freigabe (Zeitplan oder API)");
  if (d.SelfApproved) return T(locale, "Selbstfreigabe (Ein-Personen-Betrieb)");
  return T(locale, "Vier-Augen");
}

}  // namespace

// An end before the start, as clocks that disagree can produce, counts as 0 and does not print a
// negative time.
std::string proofDuration(TimePoint start, std::optional<TimePoint> end) {
  if (!end) return std::string(kDash);
  const int64_t ns = std::max<int64_t>(0, (*end - start).count());
  // Half a second is added before the whole-number division: 2.5 s becomes 3.0 and gives 3, 2.499
  // s becomes 2.999 and gives 2. This rounds correctly only because the span is no longer negative
  // here.
  const int64_t secs = (ns + base::kSecond.count() / 2) / base::kSecond.count();
  return base::duration_string(base::seconds(secs));
}

// Not rounded to seconds, unlike proofDuration: 1500 gives "1.5s".
std::string proofRTO(int64_t ms) {
  if (ms <= 0) return std::string(kDash);
  return base::duration_string(base::milliseconds(ms));
}

// Picks the unit by powers of 1024 before rounding: 1023 gives "1023 B", 1536 gives "1.50 KiB",
// and 1048575, one byte short of a MiB, gives "1024.00 KiB".
std::string proofSize(int64_t bytes) {
  if (bytes <= 0) return std::string(kDash);
  // Wide enough for the largest int64_t, which prints as "8589934592.00 GiB".
  char buf[48];
  if (bytes >= (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 30));
  } else if (bytes >= (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(bytes) / static_cast<double>(int64_t{1} << 20));
  } else if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.2f KiB", static_cast<double>(bytes) / 1024.0);
  }
  return buf;
}

// Returns an empty text and not the dash; the documents add the dash with orDash.
std::string backupIDString(const std::optional<platform::id::UUID>& id) { return id ? id->str() : std::string(); }

std::string renderDrillProofPDF(TimePoint now, std::string_view tenantID, const DrillProof& d, std::string_view locale,
                                const authifadapter::brandingConfig& branding) {
  // 595 by 842 points is A4 in portrait.
  auditPDF p = newReportPDFSized(
      now, tenantID, locale, T(locale, "DRILL-NACHWEIS"), 595, 842, branding, T(locale, "Restore-Drill-Nachweis"),
      T(locale, "Nachweis über einen durchgeführten Restore-Drill"), T(locale, "Pellomar Viredevuru Drill-Nachweis"));
  // Any other status, an empty one included, counts as finished, and the result then follows
  // d.Success. A new status for work in progress has to be added here.
  const bool underWay = d.Status == "queued" || d.Status == "running";
  p.section(T(locale, "Drill"));
  // The duration is the span between the two times, while the RTO comes from its own stored value,
  // so the two may differ.
  p.keyValue({{T(locale, "Datenbank"), orDash(d.DatabaseName)},
              {T(locale, "Drill-ID"), d.DrillID.str()},
              {T(locale, "Ergebnis"), outcome(d.Success, underWay)},
              {T(locale, "Status"), orDash(d.Status)},
              {T(locale, "Gestartet"), formatPDFTime(d.StartedAt)},
              {T(locale, "Abgeschlossen"), timeOrDash(d.CompletedAt)},
              {T(locale, "Dauer"), proofDuration(d.StartedAt, d.CompletedAt)},
              {T(locale, "RTO"), proofRTO(d.RTOMs)},
              {T(locale, "Zeilen verifiziert"), std::to_string(d.RowsAsserted)},
              {T(locale, "Datenvolumen"), proofSize(d.DBSizeBytes)}},
             kKeyWidth);
  p.section(T(locale, "Validierung"));
  p.keyValue({{T(locale, "GIN-Indizes"), checkText(locale, d.GinIndexesOK)},
              {T(locale, "Sequenzen"), checkText(locale, d.SequencesOK)},
              {T(locale, "Fremdschlüssel"), checkText(locale, d.FKConstraintsOK)},
              {T(locale, "Dump vollständig"), checkText(locale, d.DumpCompleteOK)},
              {T(locale, "Objektanzahl"), checkText(locale, d.ObjectCountOK)},
              {T(locale, "Zeilenanzahl"), checkText(locale, d.RowCountOK)}},
             kKeyWidth);
  p.section(T(locale, "Backup"));
  p.keyValue({{T(locale, "Backup-ID"), orDash(backupIDString(d.BackupID))},
              {T(locale, "Format"), orDash(d.BackupFormat)},
              {T(locale, "Engine"), orDash(d.Engine)},
              {T(locale, "Manifest-SHA256"), orDash(d.ManifestSHA256)},
              {T(locale, "Artefakt-SHA256"), orDash(d.ArtifactSHA256)}},
             kKeyWidth);
  p.section(T(locale, "Vier-Augen-Freigabe"));
  // For a drill without approval the kind says so in words, and names, time or reason that are
  // absent show as dashes.
  p.keyValue({{T(locale, "Freigabeart"), approvalKind(locale, d)},
              {T(locale, "Antragsteller"), orDash(d.RequesterName)},
              {T(locale, "Freigeber"), orDash(d.ApproverName)},
              {T(locale, "Freigegeben am"), timeOrDash(d.DecidedAt)},
              {T(locale, "Begründung"), orDash(d.Reason)}},
             kKeyWidth);
  p.section(T(locale, "Audit-Kette"));
  // The entry's name is fixed text; only the hash comes from the drill, with a dash when it is
  // empty.
  p.keyValue({{T(locale, "Abschluss-Eintrag"), "restore_drill_completed"},
              {T(locale, "Chain-Hash (E33)"), orDash(d.CompletedHash)}},
             kKeyWidth);
  return p.bytes();
}

std::string renderRestoreToDBProofPDF(TimePoint now, std::string_view tenantID, const restoreToDBProofData& d,
                                      std::string_view locale, const authifadapter::brandingConfig& branding) {
  auditPDF p = newReportPDFSized(
      now, tenantID, locale, T(locale, "RESTORE-NACHWEIS"), 595, 842, branding, T(locale, "Restore-Nachweis"),
      T(locale, "Nachweis über einen durchgeführten Restore-Test"), T(locale, "Pellomar Viredevuru Restore-Nachweis"));
  const restoretodb::Job& j = d.Job;
  // A restore job waits as "pending" where a drill waits as "queued", so the two lists are not
  // interchangeable.
  const bool underWay = j.Status == "pending" || j.Status == "running";
  // A count of 0 is printed as "0" and only a missing one as a dash, unlike proofSize, which shows
  // a dash for 0.
  const auto count = [](const std::optional<int64_t>& n) { return n ? std::to_string(*n) : std::string(kDash); };
  p.section(T(locale, "Restore"));
  // A job has no separate success flag here: the result is read from its status, and its creation
  // time serves as the start.
  p.keyValue({{T(locale, "Datenbank"), orDash(j.DatabaseName)},
              {T(locale, "Ziel"), orDash(j.TargetName)},
              {T(locale, "Job-ID"), j.ID.str()},
              {T(locale, "Ergebnis"), outcome(j.Status == "success", underWay)},
              {T(locale, "Status"), orDash(j.Status)},
              {T(locale, "Gestartet"), formatPDFTime(j.CreatedAt)},
              {T(locale, "Abgeschlossen"), timeOrDash(j.CompletedAt)},
              {T(locale, "Tabellen"), count(j.TableCount)},
              {T(locale, "Zeilen"), count(j.TotalRows)},
              {T(locale, "Engine"), orDash(j.Engine)}},
             kKeyWidth);
  p.section(T(locale, "Backup"));
  // The backup's id comes from the job, but the artifact hash comes from the evidence kept beside
  // it.
  p.keyValue({{T(locale, "Backup-ID"), orDash(backupIDString(j.BackupID))},
              {T(locale, "Artefakt-SHA256"), orDash(d.ArtifactSHA256)}},
             kKeyWidth);
  p.section(T(locale, "Audit-Kette"));
  p.keyValue({{T(locale, "Abschluss-Eintrag"), "restore_to_db.completed"},
              {T(locale, "Chain-Hash (E33)"), orDash(d.CompletedHash)}},
             kKeyWidth);
  return p.bytes();
}

}  // namespace pellomar::api
