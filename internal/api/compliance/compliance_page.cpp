// The compliance page, its target form and the CSV and PDF downloads.
#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/api/compliance/compliance_routes.hpp"
#include "internal/api/core/chrome.hpp"
#include "internal/api/core/middleware.hpp"
#include "internal/api/report/report_branding.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/permission_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/text/csv.hpp"
#include "internal/platform/text/time.hpp"
#include "web/format.hpp"
#include "web/translate.hpp"

namespace pellomar::api {

using tmpl::Field;
using tmpl::Value;
using web::T;

namespace {

constexpr std::string_view kEmptyText =
    "Noch keine Datenbanken erfasst. Der Compliance-Report wird sichtbar, sobald Datenbanken registriert sind.";
constexpr std::string_view kLoadFailed = "Compliance-Daten konnten nicht geladen werden.";
// Throughput is divided by 1024 * 1024, so 10485760 bytes per second read as 10.0 MB/s.
constexpr double kMiB = 1048576.0;

// The flag decides, not the time, so an unset time point is never printed as if it were a real
// date.
std::string rfc3339If(bool has, TimePoint t) { return has ? platform::text::format_rfc3339(t) : ""; }

// A decimal integer above 0, blanks around it allowed.
std::optional<int64_t> positiveInt(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // from_chars stops at the first character that doesn't fit, so the end pointer must be compared
  // as well: " 24 " gives 24, but "24h" is refused. Too large a number comes back as an error
  // code, and zero, negative and empty input are refused too.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Text cells from agents and discovery may begin like a formula.
std::string textCell(std::string_view s) {
  // The leading apostrophe makes a spreadsheet treat the cell as text instead of evaluating it.
  if (platform::text::csv_field_is_formula(s)) return "'" + std::string(s);
  return std::string(s);
}

std::string throughputText(int64_t bps) { return base::strf("%.1f MB/s", static_cast<double>(bps) / kMiB); }

}  // namespace

// Small values get a "less than" text because one decimal would show 0.04 as 0.0, which reads like
// an exact zero. The limit itself prints as 0.1 h. formatMinutes follows the same rule.
std::string formatHours(double h) { return h < 0.1 ? "< 0.1 h" : base::strf("%.1f h", h); }
std::string formatMinutes(double m) { return m < 0.1 ? "< 0.1 min" : base::strf("%.1f min", m); }

// AuditChainOK has three states: unset means the chain's result isn't known, which must not read
// as broken. The CSV, the PDF and the JSON entry share these words.
std::string complianceAuditChainCell(const ComplianceRow& row) {
  if (!row.AuditChainOK) return "unknown";
  return *row.AuditChainOK ? "ok" : "broken";
}

// No drill gives an empty cell, so that it can't be mistaken for a failed one.
std::string complianceDrillResultCell(const ComplianceRow& row) {
  if (!row.HasDrill) return "";
  return row.DrillSuccess ? "ok" : "fehlgeschlagen";
}

// An engine without a label of its own passes through unchanged, so a new one shows up under its
// raw name instead of vanishing.
std::string complianceEngineLabel(std::string_view engine) {
  if (engine == "mysql") return "MySQL";
  if (engine == "mariadb") return "MariaDB";
  if (engine == "postgresql") return "PostgreSQL";
  if (engine.empty()) return "—";
  return std::string(engine);
}

// A default time point means there is no lock date, and the cell stays empty.
std::string artifactLockUntilCell(const ComplianceRow& row) {
  return rfc3339If(row.ArtifactLockUntil != TimePoint{}, row.ArtifactLockUntil);
}

// Works on the same status words as slaStatusLabel. A word neither knows gets the neutral tone
// here and a dash there, so a new status must be added to both.
std::string slaStatusToTone(std::string_view status) {
  if (status == "red") return "danger";
  if (status == "green") return "success";
  if (status == "yellow") return "warning";
  return "neutral";
}

std::string slaStatusLabel(std::string_view locale, std::string_view status) {
  if (status == "red") return T(locale, "Verletzt");
  if (status == "green") return T(locale, "Erfüllt");
  if (status == "yellow") return T(locale, "Ungeprüft");
  return "—";
}

// Scales each bar to the largest value and lifts it to at least 5 percent so that it stays
// visible: 10, 40 and 1 minutes give 25, 100 and 5, the last one raised from 2. If no value is
// above zero, each bar gets 5 and the division by zero is avoided.
std::vector<complianceTrendPoint> buildTrendPoints(const std::vector<double>& minutes) {
  double most = 0;
  for (double m : minutes) most = std::max(most, m);
  std::vector<complianceTrendPoint> out;
  out.reserve(minutes.size());
  for (double m : minutes) {
    int64_t pct = most > 0 ? static_cast<int64_t>(m / most * 100) : 5;
    out.push_back({m, std::max<int64_t>(pct, 5)});
  }
  return out;
}

// Each row lands in exactly one count, so the three add up to the number of rows. Whatever is
// neither red nor yellow goes to OK.
complianceCounts complianceStatusCounts(const std::vector<ComplianceRow>& rows) {
  complianceCounts c;
  for (const ComplianceRow& r : rows) {
    if (r.SLAStatus == "red") {
      ++c.Violated;
    } else if (r.SLAStatus == "yellow") {
      ++c.Unverified;
    } else {
      ++c.OK;
    }
  }
  return c;
}

// Cells are matched to the header by position alone, so a new column has to go into both lists at
// the same place. Numbers keep the decimal point and the status code is always built with "de", so
// the file doesn't change with the reader's language.
std::string complianceCSV(const std::vector<ComplianceRow>& rows) {
  std::string out;
  auto line = [&out](const std::vector<std::string>& cells) {
    // The views only point into cells, which lives until the record has been appended.
    std::vector<std::string_view> views(cells.begin(), cells.end());
    (void)platform::text::append_csv_record(out, views);
  };
  line({"datenbank",           "engine",          "soll_rpo_h",        "soll_rto_min",
        "ist_rpo_h",           "ist_rto_min",     "ist_rpo_min_drill", "durchsatz_bytes_s",
        "prognose_rto_min",    "rto_status",      "rpo_status",        "letztes_backup",
        "letzter_drill",       "artifact_sha256", "artifact_locked",   "artifact_lock_mode",
        "artifact_lock_until", "audit_chain_ok",  "drill_ergebnis",    "status"});
  for (const ComplianceRow& r : rows) {
    // The drill's RPO is optional even when a drill exists; zero counts as not measured. It is
    // stored in milliseconds, so 90000 becomes 1.50 minutes.
    const bool drillRPO = r.HasDrill && r.DrillRPOMs > 0;
    // A value that was not measured becomes an empty cell, not 0, so a calculation over the column
    // doesn't take it for a perfect result. Names, engine and artifact texts pass through
    // textCell; the other cells are numbers, dates or status words.
    line({textCell(r.DatabaseName),
          textCell(r.Engine.empty() ? "—" : r.Engine),
          std::to_string(r.RPOHours),
          std::to_string(r.RTOMinutes),
          r.HasBackup ? base::strf("%.1f", r.ActualRPOHrs) : "",
          r.HasDrill ? base::strf("%.1f", r.ActualRTOMin) : "",
          drillRPO ? base::strf("%.2f", static_cast<double>(r.DrillRPOMs) / 60000.0) : "",
          r.ThroughputBps > 0 ? std::to_string(r.ThroughputBps) : "",
          r.PrognosisRTOMin > 0 ? base::strf("%.1f", r.PrognosisRTOMin) : "",
          r.RTOStatus,
          r.RPOStatus,
          rfc3339If(r.HasBackup, r.LastBackupAt),
          rfc3339If(r.HasDrill, r.LastDrillAt),
          textCell(r.ArtifactSHA256),
          textCell(r.ArtifactLocked),
          textCell(r.ArtifactLockMode),
          artifactLockUntilCell(r),
          complianceAuditChainCell(r),
          complianceDrillResultCell(r),
          complianceStatusFromSLA("de", r.SLAStatus, "").Code});
  }
  return out;
}

// Fixes the titles of the report, so that compliancePDF only has to add the content.
auditPDF newCompliancePDF(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                          const authifadapter::brandingConfig& branding) {
  return newReportPDFLandscape(generatedAt, tenantID, locale, "COMPLIANCE REPORT", branding, "Compliance-Report",
                               "RPO/RTO-Nachweis je Datenbank", "Pellomar Viredevuru compliance report");
}

// Time, tenant, branding and rows all come in as arguments; the function reads neither the clock
// nor a store. The handler must therefore have narrowed the rows to the user's scope before.
std::string compliancePDF(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                          const authifadapter::brandingConfig& branding, const std::vector<ComplianceRow>& rows) {
  auditPDF doc = newCompliancePDF(generatedAt, tenantID, locale, branding);
  doc.section("Datenbanken");
  // Without rows the document ends with the empty text instead of a table that has only a header.
  if (rows.empty()) {
    doc.emptyState(kEmptyText);
    return doc.bytes();
  }
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const ComplianceRow& r : rows) {
    // Unlike the CSV, gaps are spelled out for a human reader: "keine Daten" for a missing backup
    // or drill, a dash for a missing forecast or throughput. Minutes are shown without decimals
    // here.
    cells.push_back({r.DatabaseName, complianceEngineLabel(r.Engine), base::strf("%d h", r.RPOHours),
                     r.HasBackup ? base::strf("%.1f h", r.ActualRPOHrs) : "keine Daten",
                     base::strf("%d min", r.RTOMinutes),
                     r.HasDrill ? base::strf("%.0f min", r.ActualRTOMin) : "keine Daten",
                     r.PrognosisRTOMin > 0 ? base::strf("%.0f min", r.PrognosisRTOMin) : "—",
                     r.ThroughputBps > 0 ? throughputText(r.ThroughputBps) : "—", r.ArtifactSHA256, r.ArtifactLocked,
                     complianceAuditChainCell(r), complianceDrillResultCell(r),
                     complianceStatusFromSLA("de", r.SLAStatus, "").Label});
  }
  // These thirteen columns must stay in the order of the cells pushed above. The widths add up to
  // 758, so widening one column calls for narrowing another to keep the total.
  doc.table({{"Datenbank", 106},
             {"Engine", 58},
             {"Soll RPO", 52},
             {"Ist RPO", 52},
             {"Soll RTO", 52},
             {"Ist RTO", 54},
             {"Prognose", 58},
             {"Durchsatz", 62},
             {"SHA-256", 70},
             {"Lock", 46},
             {"Kette", 46},
             {"Drill", 44},
             {"Status", 58}},
            cells);
  return doc.bytes();
}

// The engine in the row wins; only an empty one costs an extra store call for that row. A failed
// lookup gives an empty string, not an error, so one database with an unknown engine can't stop
// the page or the JSON report.
std::string ComplianceRoutes::engineOf(const Context& ctx, const UUID& tenant, const ComplianceRow& row) const {
  if (!row.Engine.empty()) return row.Engine;
  auto e = core_.svc().compliance().GetComplianceEngine(ctx, tenant, row.DatabaseID);
  return e.ok() ? *e : "";
}

// Renders the page even when a lookup fails: without the permission answer it is read-only,
// without rows it shows an error over an empty list.
void ComplianceRoutes::handleCompliancePage(http::ResponseWriter& w, http::Request& r) {
  const std::string locale = localeFromContext(r);
  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  auto& svc = core_.svc();
  pageChrome c = core_.chromeFor(w, r, "Compliance",
                                 "RPO/RTO-Istwerte gegen Sollwerte pro Datenbank aus echten Backup- und Drill-Daten.",
                                 s, "compliance");

  // Starts as false, so a failed permission lookup hides the edit controls instead of offering
  // them.
  bool canWrite = false;
  if (auto p = svc.permissions().HasPermission(ctx, s.Role, "compliance.write"); p.ok()) {
    canWrite = *p;
  } else {
    log::printf("[compliance] HasPermission(%s, %s): %v", s.Role, "compliance.write", p.error());
  }

  std::string error(r.query().get("error"));
  if (error == "save") {
    error = T(locale, "Sollwerte konnten nicht gespeichert werden.");
  } else if (!error.empty()) {
    // Only the one code comes back from the form; no query text is shown.
    error.clear();
  }
  // Stays empty when loading fails, which makes the counts below zero. The load error then
  // replaces a save error brought along in the query.
  std::vector<ComplianceRow> rows;
  if (auto got = svc.compliance().GetComplianceRows(ctx, s.TenantID); got.ok()) {
    rows = std::move(*got);
    // Has to run before anything is counted or listed, otherwise the totals would include
    // databases the user may not see.
    keepInScope(r, rows);
  } else {
    log::printf("[compliance] GetComplianceRows: %v", got.error());
    error = T(locale, kLoadFailed);
  }

  const complianceCounts counts = complianceStatusCounts(rows);
  // Read once, so the ages in all rows refer to the same moment.
  const TimePoint now = core_.clock().now();
  std::vector<Value> views;
  std::string editID, editName, editRPO, editRTO;
  // A missing or malformed id is no error; it just leaves the four edit fields empty. The id is
  // compared only with the rows in scope, so one from outside fills nothing in.
  auto editParam = UUID::parse(r.query().get("edit"));
  // The page shows numbers in the reader's form; the files keep the point.
  const auto num = [&locale](const std::string& text) { return web::LocalizeDecimalMarks(locale, text); };
  for (const ComplianceRow& row : rows) {
    const complianceStatus st = complianceStatusFromSLA(locale, row.SLAStatus, complianceDetailForRow(locale, row));
    std::vector<Value> trend;
    // The template gets the minutes together with the bar height already worked out, because the
    // scale depends on the row's whole trend.
    for (const complianceTrendPoint& p : buildTrendPoints(row.TrendRTO)) {
      trend.push_back(Value::record({{"Minutes", p.Minutes}, {"BarPct", p.BarPct}}));
    }
    const bool drillRPO = row.HasDrill && row.DrillRPOMs > 0;
    // Missing measurements travel as empty strings next to their Has flags, so the template needs
    // no arithmetic. Each formatted number passes through num, including those inside the status
    // detail.
    views.push_back(Value::record({
        {"DatabaseID", row.DatabaseID.str()},
        {"DatabaseName", row.DatabaseName},
        {"EngineLabel", complianceEngineLabel(engineOf(ctx, s.TenantID, row))},
        {"RPOHours", row.RPOHours},
        {"RTOMinutes", row.RTOMinutes},
        {"HasBackup", row.HasBackup},
        {"ActualRPOHrs", row.HasBackup ? num(formatHours(row.ActualRPOHrs)) : ""},
        {"LastBackupAgo", row.HasBackup ? humanDurationLoc(locale, now - row.LastBackupAt) : ""},
        {"HasDrill", row.HasDrill},
        {"ActualRTOMin", row.HasDrill ? num(formatMinutes(row.ActualRTOMin)) : ""},
        {"LastDrillAgo", row.HasDrill ? humanDurationLoc(locale, now - row.LastDrillAt) : ""},
        {"StatusTone", st.Tone},
        {"StatusDetail", num(st.Detail)},
        {"HasDrillRPO", drillRPO},
        {"ActualRPOMinDrill", drillRPO ? num(formatMinutes(static_cast<double>(row.DrillRPOMs) / 60000.0)) : ""},
        {"Throughput", row.ThroughputBps > 0 ? num(throughputText(row.ThroughputBps)) : ""},
        {"PrognoseRTOMin", row.PrognosisRTOMin > 0 ? num(formatMinutes(row.PrognosisRTOMin)) : ""},
        {"RTOStatusTone", slaStatusToTone(row.RTOStatus)},
        {"RTOStatusLabel", slaStatusLabel(locale, row.RTOStatus)},
        {"RPOStatusTone", slaStatusToTone(row.RPOStatus)},
        {"RPOStatusLabel", slaStatusLabel(locale, row.RPOStatus)},
        {"Trend", Value::list(std::move(trend))},
        {"CanWrite", canWrite},
    }));
    // Fills the form with the current targets, so saving it unchanged writes the same values
    // again.
    if (editParam.ok() && *editParam == row.DatabaseID) {
      editID = row.DatabaseID.str();
      editName = row.DatabaseName;
      editRPO = std::to_string(row.RPOHours);
      editRTO = std::to_string(row.RTOMinutes);
    }
  }
  const int64_t total = static_cast<int64_t>(rows.size());
  // The total and the chart come from the same filtered rows as the list, so the three parts of
  // the chart add up to the total.
  core_.render(r, w, "compliance.html",
               Value::record({
                   Field::embed(c.value()),
                   {"CSRFToken", c.CSRFToken},
                   {"Rows", Value::list(std::move(views))},
                   {"CanWrite", canWrite},
                   {"EditID", editID},
                   {"EditName", editName},
                   {"EditRPOHours", editRPO},
                   {"EditRTOMinutes", editRTO},
                   {"TotalCount", total},
                   {"OKCount", counts.OK},
                   {"ViolatedCount", counts.Violated},
                   {"UnverifiedCount", counts.Unverified},
                   {"Donut", Value::list({Value::record({{"Value", counts.OK}, {"Tone", "success"}}),
                                          Value::record({{"Value", counts.Violated}, {"Tone", "danger"}}),
                                          Value::record({{"Value", counts.Unverified}, {"Tone", "neutral"}})})},
                   {"Error", error},
                   {"Saved", r.query().get("success") == "saved"},
               }));
}

// All three fields are parsed before any store is touched, so bad input costs nothing and changes
// nothing. After that come scope, existence, write and audit, in this order. Input errors answer
// 400 directly; store failures go back to the page with an error code. The 303 makes the browser
// fetch the page with GET, so a reload doesn't send the form again.
void ComplianceRoutes::handleComplianceSaveTargets(http::ResponseWriter& w, http::Request& r) {
  auto database = UUID::parse(r.form_value("database_id"));
  if (!database.ok()) return http::write_text(w, 400, "Ungültige Datenbank-ID.");
  // Both targets must be whole numbers above zero, so a target of 0 hours or an empty field stops
  // here.
  const auto rpo = positiveInt(r.form_value("rpo_hours"));
  if (!rpo) return http::write_text(w, 400, "Ungültiger Wert für RPO (Stunden).");
  const auto rto = positiveInt(r.form_value("rto_minutes"));
  if (!rto) return http::write_text(w, 400, "Ungültiger Wert für RTO (Minuten).");

  const adminSession& s = sessionFromRequest(r);
  const Context& ctx = r.context();
  auto& svc = core_.svc();
  // An unknown or foreign id is "not found" for every user, and so is one
  // outside the user's scope: nothing tells the two apart.
  if (!core_.mayActOnDatabase(r, *database, "compliance")) return http::write_text(w, 404, "Datenbank nicht gefunden.");
  // Only tells whether the database exists for this tenant; the engine it returns is not used.
  if (auto known = svc.compliance().GetComplianceEngine(ctx, s.TenantID, *database); !known.ok()) {
    if (is(known.error(), authifadapter::ErrDatabaseNotFound)) {
      return http::write_text(w, 404, "Datenbank nicht gefunden.");
    }
    log::printf("[compliance] SetComplianceTarget(%s): %v", database->str(), known.error());
    return http::redirect(w, r, "/admin/compliance?error=save", 303);
  }
  // The write can still report an unknown database, for instance if it was removed after the
  // lookup, and then gets the same 404.
  if (Status st = svc.compliance().SetComplianceTarget(ctx, s.TenantID, *database, *rpo, *rto); !st.ok()) {
    if (is(st.error(), authifadapter::ErrDatabaseNotFound)) {
      return http::write_text(w, 404, "Datenbank nicht gefunden.");
    }
    log::printf("[compliance] SetComplianceTarget(%s): %v", database->str(), st.error());
    return http::redirect(w, r, "/admin/compliance?error=save", 303);
  }
  // Recorded only once the write has succeeded, so the audit entry stands for targets that were
  // really stored.
  core_.auditAdmin(r, "compliance.target_update",
                   {{"database_id", database->str()}, {"rpo_hours", *rpo}, {"rto_minutes", *rto}}, s);
  http::redirect(w, r, "/admin/compliance?success=saved", 303);
}

// Loads and filters the rows before sending any header, so a failed read can still answer with
// status 500.
void ComplianceRoutes::handleComplianceCSVExport(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto rows = core_.svc().compliance().GetComplianceRows(r.context(), s.TenantID);
  if (!rows.ok()) {
    log::printf("[compliance] GetComplianceRows: %v", rows.error());
    return http::write_text(w, 500, std::string(kLoadFailed));
  }
  keepInScope(r, *rows);
  // The export is recorded before the first byte goes out, so a download that breaks off still
  // leaves its entry.
  core_.auditAdmin(r, "compliance.export_csv", nlohmann::json::object(), s);
  w.set("Content-Type", "text/csv; charset=utf-8");
  w.set("Content-Disposition", "attachment; filename=\"compliance-report.csv\"");
  w.write_header(200);
  (void)w.write(complianceCSV(*rows));
}

void ComplianceRoutes::handleCompliancePDFExport(http::ResponseWriter& w, http::Request& r) {
  const adminSession& s = sessionFromRequest(r);
  auto rows = core_.svc().compliance().GetComplianceRows(r.context(), s.TenantID);
  if (!rows.ok()) {
    log::printf("[compliance] GetComplianceRows: %v", rows.error());
    return http::write_text(w, 500, std::string(kLoadFailed));
  }
  keepInScope(r, *rows);
  // The slot is held until the handler returns and so covers both rendering and sending. Without
  // one, the handler leaves before the audit call, so a report that was never rendered isn't
  // recorded as exported.
  const auto slot = core_.reportSlot(w, r);
  if (!slot) return;
  core_.auditAdmin(r, "compliance.export_pdf", nlohmann::json::object(), s);
  const authifadapter::brandingConfig branding =
      reportBranding(r.context(), core_.svc(), core_.reportRenders().conversion());
  // The PDF builder needs a definite language, so an empty locale falls back to German.
  std::string locale = localeFromContext(r);
  if (locale.empty()) locale = "de";
  // The whole document is built in memory before the headers are set, so the success status goes
  // out only when there is a file to send.
  const std::string doc = compliancePDF(core_.clock().now(), s.TenantID.str(), locale, branding, *rows);
  w.set("Content-Type", "application/pdf");
  w.set("Content-Disposition", "attachment; filename=\"compliance-report.pdf\"");
  w.write_header(200);
  (void)w.write(doc);
}

}  // namespace pellomar::api
