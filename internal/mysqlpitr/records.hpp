// The console's records of MySQL and MariaDB point-in-time recovery, as
// they stand in mysql_pitr_basebackups, mysql_binlog_segments and
// mysql_pitr_restore_jobs, and the one reader of each kind of row. Plain
// values; the readers are stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::platform::pg {
class Row;
}

namespace pellomar::mysqlpitr {

using platform::base::Result;
using platform::base::TimePoint;
using platform::id::UUID;

// A logical base backup: a dump that carries the GTID set and the binlog
// coordinate of the moment it was taken.
struct MySQLBasebackup {
  UUID ID, TenantID, DatabaseID;
  std::string Status;
  std::string LogicalEngine;
  std::string GTIDExecuted;
  std::string BinlogFile;
  int64_t BinlogPos = 0;
  int64_t BytesUploaded = 0;
  std::string Checksum;      // "" for NULL
  std::string ErrorMessage;  // "" for NULL
  TimePoint CreatedAt{};
  std::optional<TimePoint> ClaimedAt;
  TimePoint UpdatedAt{};
  std::optional<TimePoint> CompletedAt;
};

// One archived binlog file.
struct MySQLBinlogSegmentRecord {
  UUID ID, TenantID, DatabaseID;
  std::string BinlogFile;
  int64_t FileSeq = 0;
  std::string GTIDFirst, GTIDLast;
  int64_t SizeBytes = 0;
  std::optional<TimePoint> FirstEventAt, LastEventAt;
  TimePoint ArchivedAt{};
  std::string StorageKey;
  TimePoint CreatedAt{};
};

// One request to restore a database to a point in time.
struct MySQLRestoreJob {
  UUID ID, TenantID;
  std::optional<UUID> DatabaseID;
  std::string DatabaseName;
  TimePoint TargetTime{};
  std::string BaseGTIDExecuted;
  std::optional<UUID> BasebackupID;
  bool DryRun = false;
  std::string Status;
  std::optional<TimePoint> ClaimedAt;
  std::string ErrorMessage;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// The columns every read takes, in the order of the record (unqualified,
// and qualified by the alias the claims use).
inline constexpr std::string_view kMySQLBasebackupColumns =
    "id, tenant_id, database_id, status, logical_engine, gtid_executed, binlog_file, binlog_pos, bytes_uploaded, "
    "COALESCE(checksum, ''), COALESCE(error_message, ''), created_at, claimed_at, updated_at, completed_at";
inline constexpr std::string_view kMySQLBinlogSegmentColumns =
    "id, tenant_id, database_id, binlog_file, file_seq, gtid_first, gtid_last, size_bytes, first_event_at, "
    "last_event_at, archived_at, storage_key, created_at";
inline constexpr std::string_view kMySQLRestoreJobColumns =
    "id, tenant_id, database_id, database_name, target_time, base_gtid_executed, basebackup_id, dry_run, status, "
    "claimed_at, error_message, created_at, updated_at";

// One row of the columns above; the driver's error for a column that does
// not read, the record then left zero.
Result<MySQLBasebackup> scanMySQLBasebackup(const platform::pg::Row& row);
Result<MySQLBinlogSegmentRecord> scanMySQLBinlogSegmentRecord(const platform::pg::Row& row);
Result<MySQLRestoreJob> scanMySQLRestoreJob(const platform::pg::Row& row);

}  // namespace pellomar::mysqlpitr
