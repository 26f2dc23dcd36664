// ComplianceRoutes: every database of the tenant measured against its RPO
// and RTO targets: the compliance page with its target form, the CSV and
// PDF downloads, and the two machine-readable reports (recoverability and
// compliance), each as a download for a session and inline for an API
// token. The compliance report carries the SHA-256 of its database list,
// cut out of the document byte for byte, so a downloaded file can be
// checked outside the console.
//
// Each request evaluates afresh (GetComplianceRows); an unreachable object
// store or a broken audit chain shows inside the answer, never as a
// failure. The page, the save form and both downloads are audited as the
// Part of the trail says; the JSON reports are not.
//
// One per Server; it holds only its core, so it is safe to use from the
// HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/core/compliance_labels.hpp"
#include "internal/api/core/guards.hpp"
#include "internal/api/core/route.hpp"
#include "internal/api/core/server_core.hpp"
#include "internal/api/report/report_pdf.hpp"
#include "internal/authifadapter/branding_store.hpp"
#include "internal/authifadapter/compliance_store.hpp"
#include "internal/authifadapter/recoverability_store.hpp"

namespace pellomar::api {

using authifadapter::ComplianceRow;
using platform::id::UUID;

// --- The page's and exports' cells (pure) ---

// "< 0.1 h" below 0.1, else "%.1f h"; formatMinutes likewise with "min".
std::string formatHours(double h);
std::string formatMinutes(double m);
// "unknown" absent, "ok", "broken".
std::string complianceAuditChainCell(const ComplianceRow& row);
// "" without a drill, "ok", "fehlgeschlagen".
std::string complianceDrillResultCell(const ComplianceRow& row);
// "MySQL", "MariaDB", "PostgreSQL", "—" for none, anything else as it is.
std::string complianceEngineLabel(std::string_view engine);
// The retain-until date in RFC 3339 UTC; "" for none.
std::string artifactLockUntilCell(const ComplianceRow& row);
// The pill of one dimension: red danger, green success, yellow warning,
// else neutral; labels "Verletzt", "Erfüllt", "Ungeprüft", "—".
std::string slaStatusToTone(std::string_view status);
std::string slaStatusLabel(std::string_view locale, std::string_view status);

struct complianceTrendPoint {
  double Minutes = 0;
  int64_t BarPct = 5;
};
// Each value against the largest (truncated per cent, at least 5); all 5
// when the largest is 0.
std::vector<complianceTrendPoint> buildTrendPoints(const std::vector<double>& minutes);

struct complianceCounts {
  int64_t OK = 0, Violated = 0, Unverified = 0;
};
complianceCounts complianceStatusCounts(const std::vector<ComplianceRow>& rows);

// The CSV download: header and one line per row, LF line ends, text cells
// that a spreadsheet would run as a formula guarded with a leading "'".
std::string complianceCSV(const std::vector<ComplianceRow>& rows);

// The landscape report document with its header texts and the branding.
auditPDF newCompliancePDF(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                          const authifadapter::brandingConfig& branding);
// The whole compliance PDF of `rows`.
std::string compliancePDF(TimePoint generatedAt, std::string_view tenantID, std::string_view locale,
                          const authifadapter::brandingConfig& branding, const std::vector<ComplianceRow>& rows);

// --- The JSON reports (pure) ---

// Value × 10 rounded half away from zero, ÷ 10.
double roundToOneDecimal(double v);
// The last run plus the interval in calendar days (0 or less: 7), or
// `generatedAt` when there was no run.
TimePoint AutoDrillNextAt(TimePoint generatedAt, int64_t intervalDays, const std::optional<TimePoint>& lastRun);

struct drillReportRestore {
  TimePoint TestedAt{};
  bool Success = false;
  std::string Error;  // left out when empty
};
struct drillReportDrill {
  UUID DrillID;
  TimePoint StartedAt{};
  bool Success = false;
  std::string Error;
};
struct drillReportBackup {
  UUID BackupID;
  TimePoint CompletedAt{};
  int64_t SizeBytes = 0;
};
struct drillReportAutoDrill {
  bool Enabled = false;
  int64_t IntervalDays = 0;
  std::optional<TimePoint> LastRunAt;
  std::optional<TimePoint> NextDueAt;  // only when enabled
};
struct drillReportDB {
  UUID DatabaseID;
  std::string DatabaseName;
  std::optional<drillReportRestore> RestoreTest;
  std::optional<drillReportDrill> Drill;
  std::optional<drillReportBackup> Backup;
  std::optional<drillReportAutoDrill> AutoDrill;
  bool IsVerified = false;
};
struct drillReportRecoverabilitySummary {
  int64_t Total = 0, Verified = 0, Unverified = 0;
};
struct drillReportRecoverability {
  TimePoint GeneratedAt{};
  UUID TenantID;
  drillReportRecoverabilitySummary Summary;
  std::vector<drillReportDB> Databases;
};
drillReportRecoverability buildRecoverabilityReport(TimePoint generatedAt,
                                                    const std::vector<authifadapter::RecoverabilityRow>& rows,
                                                    const UUID& tenant);
std::string encodeRecoverabilityReport(const drillReportRecoverability& r);

struct drillReportComplianceDB {
  UUID DatabaseID;
  std::string DatabaseName, Engine;
  int64_t RPOHoursTarget = 0, RTOMinutesTarget = 0;
  double ActualRPOHours = 0, ActualRTOMinutes = 0;
  std::optional<TimePoint> LastBackupAt, LastDrillAt;
  std::optional<bool> DrillSuccess;
  std::optional<int64_t> DrillRTOMs, DrillRPOMs, ThroughputBps;
  std::optional<double> PrognoseRTOMinutes;
  std::vector<double> RTOTrendMinutes;  // left out when empty
  std::string Status, StatusDetail, SLAStatus, RTOStatus, RPOStatus;
  std::string ArtifactSHA256, ArtifactLocked;  // left out when empty
  std::string AuditChainOK;
};
struct drillReportComplianceSummary {
  int64_t Total = 0, OK = 0, Warn = 0, Violated = 0, NoData = 0;
};
struct drillReportChecksum {
  std::string Algorithm = "sha-256";
  std::string Value;
};
struct drillReportCompliance {
  TimePoint GeneratedAt{};
  UUID TenantID;
  drillReportComplianceSummary Summary;
  std::string Databases;  // the serialised list, embedded as it stands
  drillReportChecksum Checksum;
};
// The entry of one evaluated row; `engine` stands in for an empty Engine.
drillReportComplianceDB complianceReportEntry(const ComplianceRow& row, std::string_view engine);
// The compact list the checksum is taken over.
Result<std::string> encodeComplianceDatabases(const std::vector<drillReportComplianceDB>& dbs);
// The report over `dbs` (summary, list, checksum), generated at `generatedAt`.
Result<drillReportCompliance> assembleComplianceReport(const std::vector<drillReportComplianceDB>& dbs,
                                                       const UUID& tenant, TimePoint generatedAt);
std::string encodeComplianceReport(const drillReportCompliance& r);

class ComplianceRoutes {
 public:
  explicit ComplianceRoutes(ServerCore& core) : core_(core) {}

  RouteTable routes();

  void handleCompliancePage(http::ResponseWriter& w, http::Request& r);
  void handleComplianceSaveTargets(http::ResponseWriter& w, http::Request& r);
  void handleComplianceCSVExport(http::ResponseWriter& w, http::Request& r);
  void handleCompliancePDFExport(http::ResponseWriter& w, http::Request& r);
  void handleRecoverabilityJSONExport(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1Recoverability(http::ResponseWriter& w, http::Request& r);
  void handleComplianceJSONExport(http::ResponseWriter& w, http::Request& r);
  void handleAPIV1ComplianceReport(http::ResponseWriter& w, http::Request& r);

  // The compliance report of the tenant, evaluated on the request's context.
  Result<drillReportCompliance> buildComplianceExport(const http::Request& r, const UUID& tenant);

 private:
  // Leaves in `rows` the databases of the caller's scope: every page,
  // export and report shows only those.
  void keepInScope(const http::Request& r, std::vector<ComplianceRow>& rows) const;
  // The row's engine, or the database row's where the evaluation has none
  // ("" when that fails too).
  std::string engineOf(const Context& ctx, const UUID& tenant, const ComplianceRow& row) const;
  void sendRecoverability(http::ResponseWriter& w, http::Request& r, const UUID& tenant, std::string_view tag,
                          bool download);
  void sendCompliance(http::ResponseWriter& w, http::Request& r, const UUID& tenant, std::string_view tag,
                      bool download);

  ServerCore& core_;
};

}  // namespace pellomar::api
