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
#include "internal/wire/job_control.hpp"
#include "internal/wire/routes.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::wire {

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

// The console's controls as a claim answer carries them (absent: none).
using claimControl = jobControl;

// A claimed drill as the claim route hands it out. Only the ids, names,
// format, engine and the manifest are used; the rest is read for the type
// check and logs.
struct drillClaim {
  std::string DrillID;
  std::string DatabaseName;
  std::string BackupID;
  std::string BackupFormat;  // "chunked": the chunked download
  std::string Engine;
  int64_t DBSizeBytes = 0;
  int64_t ObjectSizeBytes = 0;
  std::string ManifestSHA256;
  int64_t ManifestChunks = 0;
  std::string CleanupStatus;
  std::optional<wire::RowCountManifest> RowCountManifest;  // not validated here
  claimControl control;

  bool operator==(const drillClaim&) const = default;
};
// Any JSON object; unknown keys are ignored, known ones type-checked.
Result<drillClaim> decodeDrillClaim(std::string_view body);

// A claimed restore into a new database.
struct restoreToDBClaim {
  std::string JobID;
  std::optional<std::string> DatabaseID;
  std::string DatabaseName;
  std::string Engine;
  std::string TargetName;
  std::optional<std::string> BackupID;  // absent, null or empty: none
  std::string BackupDownloadURL;
  std::optional<wire::RowCountManifest> RowCountManifest;
  claimControl control;

  bool operator==(const restoreToDBClaim&) const = default;
};
Result<restoreToDBClaim> decodeRestoreToDBClaim(std::string_view body);

// The outcome of a claimed restore into a new database. The agent always
// sends both counts; absent ones are stored as unknown.
struct restoreToDBCompleteRequest {
  bool success = false;
  std::string error;
  std::optional<int64_t> table_count;  // at most 2^31 - 1
  std::optional<int64_t> total_rows;

  bool operator==(const restoreToDBCompleteRequest&) const = default;
};
void writeJSON(platform::json::Writer& w, const restoreToDBCompleteRequest& r);
// Read through kAgentBodyLimit; a negative count, or a table count beyond
// 32 bits, is refused.
Result<restoreToDBCompleteRequest> decodeRestoreToDBCompleteRequest(std::string_view body);

}  // namespace pellomar::wire
