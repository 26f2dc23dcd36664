// A physical base backup of a PostgreSQL database as the console records
// it in pitr_basebackups, and the one reader of its rows. Plain values; the
// reader is stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/pitr/lsn.hpp"

namespace pellomar::platform::pg {
class Row;
}

namespace pellomar::pitr {

// "pending", "uploading", "uploaded", "failed"; the job control also sets
// "cancelled" and "timed_out".
using BasebackupStatus = std::string;
inline constexpr std::string_view kBasebackupUploaded = "uploaded";

// The key provider that sealed an archived WAL file or base backup at
// rest (kind and endpoint); empty when none is recorded.
struct ArchiveSealer {
  std::string Provider;
  std::string Endpoint;
};

struct Basebackup {
  platform::id::UUID ID, TenantID, DatabaseID;
  BasebackupStatus Status;
  std::string PhysicalEngine;
  bool AllowExistingPGData = false;
  int64_t BytesUploaded = 0;
  std::string Checksum;
  std::string ErrorMessage;
  uint64_t LSNStart = 0, LSNEnd = 0;
  TimePoint CreatedAt{};
  std::optional<TimePoint> ClaimedAt;
  TimePoint UpdatedAt{};
  std::optional<TimePoint> CompletedAt;

  std::string LSNStartHex() const { return formatLSN(LSNStart); }
  std::string LSNEndHex() const { return formatLSN(LSNEnd); }
  // Uploaded, with an end LSN and a completion time: a starting point of
  // restores.
  bool qualifies() const { return Status == kBasebackupUploaded && LSNEnd != 0 && CompletedAt.has_value(); }
};

// The columns every read of a row takes, in the reader's order.
inline constexpr std::string_view kBasebackupColumns =
    "id, tenant_id, database_id, status, physical_engine, allow_existing_pgdata, bytes_uploaded, "
    "COALESCE(checksum, ''), COALESCE(error_message, ''), lsn_start, lsn_end, created_at, claimed_at, updated_at, "
    "completed_at";

// One row of kBasebackupColumns; the driver's error for a column that
// does not read.
Result<Basebackup> scanBasebackup(const platform::pg::Row& row);

}  // namespace pellomar::pitr
