// The recoverability and compliance JSON reports, and the route table.
#include <cmath>

#include "internal/api/compliance/compliance_routes.hpp"
#include "internal/api/core/respond.hpp"
#include "internal/api/core/token_guards.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {

namespace json = platform::json;

namespace {

// Stands in when the stored interval is zero or negative.
constexpr int64_t kDefaultAutoDrillDays = 7;
constexpr std::string_view kRecoverabilityFailed = "Recoverability-Daten konnten nicht geladen werden.";
constexpr std::string_view kComplianceFailed = "Compliance-Daten konnten nicht geladen werden.";

void timeField(json::Writer& j, std::string_view key, TimePoint t) { j.field(key, platform::text::format_rfc3339(t)); }

// The name goes between the quotes unescaped, so it must not contain quotes or line breaks. The
// callers below pass fixed names.
void attachment(http::ResponseWriter& w, std::string_view fileName) {
  w.set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
}

}  // namespace

// Each entry ties a path to its guard, the permission it needs and the handler. Guard and handler
// have to match: behind Guard::Permission the tenant is read from the session, behind
// Guard::APIToken from the token. Moving a handler to the other guard would make it look for a
// tenant in the wrong place.
RouteTable ComplianceRoutes::routes() {
  using C = ComplianceRoutes;
  auto h = [this](void (C::*m)(http::ResponseWriter&, http::Request&)) { return handlerOf(this, m); };
  return {
      {"GET /admin/compliance", Guard::Permission, "compliance.read", h(&C::handleCompliancePage)},
      {"POST /admin/compliance/targets/save", Guard::Permission, "compliance.write",
       h(&C::handleComplianceSaveTargets)},
      {"GET /admin/compliance/export.csv", Guard::Permission, "compliance.read", h(&C::handleComplianceCSVExport)},
      {"GET /admin/compliance/export.pdf", Guard::Permission, "compliance.read", h(&C::handleCompliancePDFExport)},
      {"GET /admin/compliance/export.json", Guard::Permission, "compliance.read", h(&C::handleComplianceJSONExport)},
      {"GET /admin/recoverability/export.json", Guard::Permission, "recoverability.read",
       h(&C::handleRecoverabilityJSONExport)},
      {"GET /api/v1/recoverability", Guard::APIToken, "recoverability.read", h(&C::handleAPIV1Recoverability)},
      {"GET /api/v1/compliance-report", Guard::APIToken, "compliance.read", h(&C::handleAPIV1ComplianceReport)},
  };
}

// Halves round away from zero: 1.25 becomes 1.3. Anything below 0.05 becomes 0, which
// complianceReportEntry uses to drop a tiny forecast.
double roundToOneDecimal(double v) { return std::round(v * 10) / 10; }

// A schedule that never ran is due at the report's own time. Otherwise the interval is added to
// the last run: a run on 1 March with an interval of 3 gives 4 March, and with 0 it gives 8 March
// through the default. The result may lie in the past, which means the drill is overdue.
TimePoint AutoDrillNextAt(TimePoint generatedAt, int64_t intervalDays, const std::optional<TimePoint>& lastRun) {
  if (!lastRun) return generatedAt;
  return base::add_calendar_days_local(*lastRun, intervalDays > 0 ? intervalDays : kDefaultAutoDrillDays);
}

// Turns store rows into the report without reading clock or store. The caller passes rows that are
// already filtered, because the summary counts exactly what it gets.
drillReportRecoverability buildRecoverabilityReport(TimePoint generatedAt,
                                                    const std::vector<authifadapter::RecoverabilityRow>& rows,
                                                    const UUID& tenant) {
  drillReportRecoverability out;
  out.GeneratedAt = generatedAt;
  out.TenantID = tenant;
  for (const authifadapter::RecoverabilityRow& row : rows) {
    drillReportDB d;
    d.DatabaseID = row.DatabaseID;
    d.DatabaseName = row.DatabaseName;
    // Each kind of evidence is set only if the row has it. An unset part makes the encoder leave
    // out the whole key, so a reader never sees an invented date or a false "failed".
    if (row.HasRestoreTest) d.RestoreTest = drillReportRestore{row.RestoreTestAt, row.RestoreSuccess, row.RestoreError};
    if (row.HasDrill) d.Drill = drillReportDrill{row.DrillID, row.DrillAt, row.DrillOK, row.DrillErr};
    if (row.HasBackup) d.Backup = drillReportBackup{row.BackupID, row.BackupAt, row.BackupSize};
    // A schedule that is switched off but has run before is still reported, with its last run and
    // no next date. One that is off and never ran is left out.
    if (row.AutoDrillEnabled || row.LastAutoDrillAt) {
      drillReportAutoDrill a;
      a.Enabled = row.AutoDrillEnabled;
      a.IntervalDays = row.AutoDrillInterval;
      a.LastRunAt = row.LastAutoDrillAt;
      if (row.AutoDrillEnabled) a.NextDueAt = AutoDrillNextAt(generatedAt, row.AutoDrillInterval, row.LastAutoDrillAt);
      d.AutoDrill = a;
    }
    d.IsVerified = authifadapter::IsVerified(row);
    // Only the verified are counted; the unverified are what remains of the total, so the summary
    // always adds up.
    if (d.IsVerified) ++out.Summary.Verified;
    out.Databases.push_back(std::move(d));
  }
  out.Summary.Total = static_cast<int64_t>(out.Databases.size());
  out.Summary.Unverified = out.Summary.Total - out.Summary.Verified;
  return out;
}

// Optional parts are left out instead of being written as null, and an error text appears only if
// there is one. Readers must therefore check for the key before using it.
std::string encodeRecoverabilityReport(const drillReportRecoverability& r) {
  json::Writer j;
  j.begin_object();
  j.field("report_type", "recoverability");
  timeField(j, "generated_at", r.GeneratedAt);
  j.field("tenant_id", r.TenantID.str());
  j.key("summary");
  j.begin_object();
  j.field("total", r.Summary.Total);
  j.field("verified", r.Summary.Verified);
  j.field("unverified", r.Summary.Unverified);
  j.end_object();
  j.key("databases");
  j.begin_array();
  for (const drillReportDB& d : r.Databases) {
    j.begin_object();
    j.field("database_id", d.DatabaseID.str());
    j.field("database_name", d.DatabaseName);
    if (d.RestoreTest) {
      j.key("restore_test");
      j.begin_object();
      timeField(j, "tested_at", d.RestoreTest->TestedAt);
      j.field("success", d.RestoreTest->Success);
      if (!d.RestoreTest->Error.empty()) j.field("error", d.RestoreTest->Error);
      j.end_object();
    }
    if (d.Drill) {
      j.key("drill");
      j.begin_object();
      j.field("drill_id", d.Drill->DrillID.str());
      timeField(j, "started_at", d.Drill->StartedAt);
      j.field("success", d.Drill->Success);
      if (!d.Drill->Error.empty()) j.field("error", d.Drill->Error);
      j.end_object();
    }
    if (d.Backup) {
      j.key("backup");
      j.begin_object();
      j.field("backup_id", d.Backup->BackupID.str());
      timeField(j, "completed_at", d.Backup->CompletedAt);
      j.field("size_bytes", d.Backup->SizeBytes);
      j.end_object();
    }
    if (d.AutoDrill) {
      j.key("auto_drill");
      j.begin_object();
      j.field("enabled", d.AutoDrill->Enabled);
      j.field("interval_days", d.AutoDrill->IntervalDays);
      if (d.AutoDrill->LastRunAt) timeField(j, "last_run_at", *d.AutoDrill->LastRunAt);
      if (d.AutoDrill->NextDueAt) timeField(j, "next_due_at", *d.AutoDrill->NextDueAt);
      j.end_object();
    }
    j.field("is_verified", d.IsVerified);
    j.end_object();
  }
  j.end_array();
  j.end_object();
  return j.take();
}

// Maps one row to the export form. The engine comes in separately because the caller may have had
// to look it up.
drillReportComplianceDB complianceReportEntry(const ComplianceRow& row, std::string_view engine) {
  drillReportComplianceDB e;
  e.DatabaseID = row.DatabaseID;
  e.DatabaseName = row.DatabaseName;
  e.Engine = std::string(engine);
  e.RPOHoursTarget = row.RPOHours;
  e.RTOMinutesTarget = row.RTOMinutes;
  // Without a backup or drill the actual value is 0. The missing last_backup_at or last_drill_at
  // is what tells this apart from a measured zero.
  e.ActualRPOHours = row.HasBackup ? roundToOneDecimal(row.ActualRPOHrs) : 0;
  e.ActualRTOMinutes = row.HasDrill ? roundToOneDecimal(row.ActualRTOMin) : 0;
  if (row.HasBackup) e.LastBackupAt = row.LastBackupAt;
  if (row.HasDrill) {
    e.LastDrillAt = row.LastDrillAt;
    e.DrillSuccess = row.DrillSuccess;
    // Computed from the unrounded minutes: 1.25 minutes give 75000 ms, while the minutes field
    // above says 1.3.
    e.DrillRTOMs = static_cast<int64_t>(row.ActualRTOMin * 60000);
    if (row.DrillRPOMs > 0) e.DrillRPOMs = row.DrillRPOMs;
  }
  if (row.ThroughputBps > 0) e.ThroughputBps = row.ThroughputBps;
  // The rounded value decides, so a forecast of 0.04 minutes is left out just like a missing one.
  if (double p = roundToOneDecimal(row.PrognosisRTOMin); p != 0) e.PrognoseRTOMinutes = p;
  e.RTOTrendMinutes = row.TrendRTO;
  // The language is fixed to German because the report is read by programs:
  // assembleComplianceReport compares the code with fixed words, and a text that followed the
  // reader would also change the checksum.
  const complianceStatus st = complianceStatusFromSLA("de", row.SLAStatus, complianceDetailForRow("de", row));
  e.Status = st.Code;
  e.StatusDetail = st.Detail;
  e.SLAStatus = row.SLAStatus;
  e.RTOStatus = row.RTOStatus;
  e.RPOStatus = row.RPOStatus;
  e.ArtifactSHA256 = row.ArtifactSHA256;
  e.ArtifactLocked = row.ArtifactLocked;
  e.AuditChainOK = complianceAuditChainCell(row);
  return e;
}

// Encodes only the array, apart from the rest of the report, because the checksum covers exactly
// this text. Reordering or renaming a field therefore changes the checksum even when the data is
// the same.
Result<std::string> encodeComplianceDatabases(const std::vector<drillReportComplianceDB>& dbs) {
  json::Writer j;
  j.begin_array();
  for (const drillReportComplianceDB& e : dbs) {
    j.begin_object();
    j.field("database_id", e.DatabaseID.str());
    j.field("database_name", e.DatabaseName);
    j.field("engine", e.Engine);
    j.field("rpo_hours_target", e.RPOHoursTarget);
    j.field("rto_minutes_target", e.RTOMinutesTarget);
    j.field("actual_rpo_hours", e.ActualRPOHours);
    j.field("actual_rto_minutes", e.ActualRTOMinutes);
    if (e.LastBackupAt) timeField(j, "last_backup_at", *e.LastBackupAt);
    if (e.LastDrillAt) timeField(j, "last_drill_at", *e.LastDrillAt);
    if (e.DrillSuccess) j.field("drill_success", *e.DrillSuccess);
    if (e.DrillRTOMs) j.field("drill_rto_ms", *e.DrillRTOMs);
    if (e.DrillRPOMs) j.field("drill_rpo_ms", *e.DrillRPOMs);
    if (e.ThroughputBps) j.field("throughput_bytes_per_sec", *e.ThroughputBps);
    if (e.PrognoseRTOMinutes) j.field("prognose_rto_minutes", *e.PrognoseRTOMinutes);
    if (!e.RTOTrendMinutes.empty()) {
      j.key("rto_trend_minutes");
      j.begin_array();
      // The trend values are written as stored, without the rounding to one decimal that the
      // actual values get.
      for (double m : e.RTOTrendMinutes) j.float64(m);
      j.end_array();
    }
    j.field("status", e.Status);
    j.field("status_detail", e.StatusDetail);
    j.field("sla_status", e.SLAStatus);
    j.field("rto_status", e.RTOStatus);
    j.field("rpo_status", e.RPOStatus);
    if (!e.ArtifactSHA256.empty()) j.field("artifact_sha256", e.ArtifactSHA256);
    if (!e.ArtifactLocked.empty()) j.field("artifact_locked", e.ArtifactLocked);
    j.field("audit_chain_ok", e.AuditChainOK);
    j.end_object();
  }
  j.end_array();
  return j.finish();
}

// Puts the report together from finished entries. If encoding fails, the error is returned and no
// report exists, so a checksum never goes out without its list.
Result<drillReportCompliance> assembleComplianceReport(const std::vector<drillReportComplianceDB>& dbs,
                                                       const UUID& tenant, TimePoint generatedAt) {
  drillReportCompliance out;
  out.TenantID = tenant;
  for (const drillReportComplianceDB& e : dbs) {
    // Works on the status code, not on the SLA color. A code other than these two counts as having
    // no data.
    if (e.Status == "ok") {
      ++out.Summary.OK;
    } else if (e.Status == "verletzt") {
      ++out.Summary.Violated;
    } else {
      ++out.Summary.NoData;
    }
  }
  out.Summary.Total = static_cast<int64_t>(dbs.size());
  PLM_ASSIGN_OR_RETURN(out.Databases, encodeComplianceDatabases(dbs));
  // The hash is taken over the encoded text itself. The generation time lies outside it, so two
  // exports with the same list have the same checksum.
  out.Checksum.Value = platform::crypto::sha256_hex(out.Databases);
  out.GeneratedAt = generatedAt;
  return out;
}

std::string encodeComplianceReport(const drillReportCompliance& r) {
  json::Writer j;
  j.begin_object();
  j.field("report_type", "compliance");
  timeField(j, "generated_at", r.GeneratedAt);
  j.field("tenant_id", r.TenantID.str());
  j.key("summary");
  j.begin_object();
  j.field("total", r.Summary.Total);
  j.field("ok", r.Summary.OK);
  j.field("warn", r.Summary.Warn);
  j.field("violated", r.Summary.Violated);
  j.field("no_data", r.Summary.NoData);
  j.end_object();
  j.key("databases");
  // Inserted as it stands. Encoding the list a second time could change a byte, and the checksum
  // would no longer match what the reader receives.
  j.raw(r.Databases);
  j.key("checksum");
  j.begin_object();
  j.field("algorithm", r.Checksum.Algorithm);
  j.field("value", r.Checksum.Value);
  j.end_object();
  j.end_object();
  return j.take();
}

// Removes the rows outside the caller's scope in place. The page, both file downloads and the JSON
// export call it right after loading, before they count, look up or write anything.
void ComplianceRoutes::keepInScope(const http::Request& r, std::vector<ComplianceRow>& rows) const {
  core_.databaseScope(r, "compliance").keepAllowed(rows, [](const ComplianceRow& row) { return row.DatabaseID; });
}

// Filtering comes before the entries are built, so engineOf makes no store call for a row that is
// dropped anyway.
Result<drillReportCompliance> ComplianceRoutes::buildComplianceExport(const http::Request& r, const UUID& tenant) {
  const Context& ctx = r.context();
  PLM_ASSIGN_OR_RETURN(auto rows, core_.svc().compliance().GetComplianceRows(ctx, tenant));
  keepInScope(r, rows);
  std::vector<drillReportComplianceDB> dbs;
  dbs.reserve(rows.size());
  for (const ComplianceRow& row : rows) dbs.push_back(complianceReportEntry(row, engineOf(ctx, tenant, row)));
  // The generation time is taken after the list it covers is fixed.
  return assembleComplianceReport(dbs, tenant, core_.clock().now());
}

// Serves both the console download and the API. The caller supplies the tenant from its own
// session or token; the tag marks the log lines so that the two can be told apart.
void ComplianceRoutes::sendRecoverability(http::ResponseWriter& w, http::Request& r, const UUID& tenant,
                                          std::string_view tag, bool download) {
  auto rows = core_.svc().recoverability().GetRecoverabilityRows(r.context(), tenant);
  if (!rows.ok()) {
    log::printf("%s GetRecoverabilityRows: %v", tag, rows.error());
    return writeAPIErrorV1(w, 500, kRecoverabilityFailed);
  }
  // Must happen before the report is built, or the summary would give away how many databases lie
  // outside the scope.
  core_.databaseScope(r, "recoverability").keepAllowed(*rows, [](const auto& d) { return d.DatabaseID; });
  const std::string body = encodeRecoverabilityReport(buildRecoverabilityReport(core_.clock().now(), *rows, tenant));
  // Set only after the rows were read, so an error answer isn't offered as a report file, and
  // before writeJSON sends the response.
  if (download) attachment(w, "recoverability-report.json");
  writeJSON(w, 200, body);
}

// The compliance counterpart of sendRecoverability. Scope, encoding and checksum are settled in
// buildComplianceExport, so a failure in any of them ends in the same 500 before a header is set.
void ComplianceRoutes::sendCompliance(http::ResponseWriter& w, http::Request& r, const UUID& tenant,
                                      std::string_view tag, bool download) {
  auto report = buildComplianceExport(r, tenant);
  if (!report.ok()) {
    log::printf("%s buildComplianceExport: %v", tag, report.error());
    return writeAPIErrorV1(w, 500, kComplianceFailed);
  }
  if (download) attachment(w, "compliance-report.json");
  writeJSON(w, 200, encodeComplianceReport(*report));
}

// Console variant: tenant from the session, sent as a file.
void ComplianceRoutes::handleRecoverabilityJSONExport(http::ResponseWriter& w, http::Request& r) {
  sendRecoverability(w, r, sessionFromRequest(r).TenantID, "[recoverability-json]", true);
}

// API variant: tenant from the token, sent without a file name so that a program can read the body
// directly.
void ComplianceRoutes::handleAPIV1Recoverability(http::ResponseWriter& w, http::Request& r) {
  sendRecoverability(w, r, apiTokenFromRequest(r).TenantID, "[api/v1/recoverability]", false);
}

// Differs from the API route below only in where the tenant comes from, the log tag and the
// download header; the report is built the same way.
void ComplianceRoutes::handleComplianceJSONExport(http::ResponseWriter& w, http::Request& r) {
  sendCompliance(w, r, sessionFromRequest(r).TenantID, "[compliance-json]", true);
}

void ComplianceRoutes::handleAPIV1ComplianceReport(http::ResponseWriter& w, http::Request& r) {
  sendCompliance(w, r, apiTokenFromRequest(r).TenantID, "[api/v1/compliance-report]", false);
}

}  // namespace pellomar::api
