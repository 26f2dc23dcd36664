// The records by which an agent proves what a backup holds: the
// restore-test report after a verification restore, and the report that
// completes a restore drill. One codec each, which the console and the
// agent share; the row-count manifest they refer to is
// row_count_manifest.hpp.
//
// Decoders check the type of every field they know (null counts as
// absent) and ignore keys they do not know. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::wire {

inline constexpr std::string_view kAgentRestoreTestPath = "/api/v1/agent/restore-test";
inline constexpr std::string_view kAgentDrillClaimPath = "/api/v1/agent/drill/claim";
// "/api/v1/agent/backup/<id>/row-count-manifest".
std::string agentRowCountManifestPath(std::string_view backupID);
// "/api/v1/agent/backups/<id>/download".
std::string agentBackupDownloadPath(std::string_view backupID);
// "/api/v1/agent/drill/<id>/complete".
std::string agentDrillCompletePath(std::string_view drillID);

// Most bytes of a row-count manifest body (8 MiB).
inline constexpr size_t kRowCountManifestBodyLimit = size_t{8} << 20;

// The checks a restore reports; absent: not checked.
struct restoreChecks {
  std::optional<bool> gin_indexes_ok;
  std::optional<bool> sequences_ok;
  std::optional<bool> fk_constraints_ok;
  std::optional<bool> dump_complete_ok;
  std::optional<bool> object_count_ok;
  std::optional<bool> row_count_ok;

  bool operator==(const restoreChecks&) const = default;
};

// One verification restore. `report_id` names the report, so that a report
// sent again after a lost answer is stored once.
struct restoreTestReport {
  std::string report_id;                 // canonical UUID; empty: none
  std::optional<std::string> backup_id;  // canonical UUID
  bool success = false;
  int64_t duration_ms = 0;
  std::string error;
  std::string database_name;
  restoreChecks checks;
  std::optional<int64_t> source_table_count;
  std::optional<int64_t> restored_table_count;

  bool operator==(const restoreTestReport&) const = default;
};
// Absent values are left out.
void writeJSON(platform::json::Writer& w, const restoreTestReport& r);
// Read through kAgentBodyLimit; `report_id` and `backup_id`, when present,
// must be UUID texts (read back in the canonical form).
Result<restoreTestReport> decodeRestoreTestReport(std::string_view body);

// The outcome of a claimed drill.
struct drillCompleteRequest {
  bool success = false;
  int64_t rto_ms = 0;
  int64_t rows_asserted = 0;
  std::string error;
  restoreChecks checks;
  std::string cleanup_status;  // blank: the recorded state stays
  std::optional<int64_t> source_table_count;
  std::optional<int64_t> restored_table_count;

  bool operator==(const drillCompleteRequest&) const = default;
};
void writeJSON(platform::json::Writer& w, const drillCompleteRequest& r);
// Read through kAgentBodyLimit.
Result<drillCompleteRequest> decodeDrillCompleteRequest(std::string_view body);

}  // namespace pellomar::wire
