/*
 * Reads one database row into its record, column by column in the order of the matching column
 * list.
 */
#include "internal/mysqlpitr/records.hpp"

#include "internal/platform/pg/rows.hpp"

namespace pellomar::mysqlpitr {

// The scan goes by position, so the arguments must keep the order of kMySQLBasebackupColumns; a
// column added there needs its field here at the same place. On an error the half-filled local is
// dropped.
Result<MySQLBasebackup> scanMySQLBasebackup(const platform::pg::Row& row) {
  MySQLBasebackup b;
  PLM_TRY(row.scan(b.ID, b.TenantID, b.DatabaseID, b.Status, b.LogicalEngine, b.GTIDExecuted, b.BinlogFile, b.BinlogPos,
                   b.BytesUploaded, b.Checksum, b.ErrorMessage, b.CreatedAt, b.ClaimedAt, b.UpdatedAt, b.CompletedAt));
  return b;
}

Result<MySQLBinlogSegmentRecord> scanMySQLBinlogSegmentRecord(const platform::pg::Row& row) {
  MySQLBinlogSegmentRecord s;
  PLM_TRY(row.scan(s.ID, s.TenantID, s.DatabaseID, s.BinlogFile, s.FileSeq, s.GTIDFirst, s.GTIDLast, s.SizeBytes,
                   s.FirstEventAt, s.LastEventAt, s.ArchivedAt, s.StorageKey, s.CreatedAt));
  return s;
}

Result<MySQLRestoreJob> scanMySQLRestoreJob(const platform::pg::Row& row) {
  MySQLRestoreJob j;
  PLM_TRY(row.scan(j.ID, j.TenantID, j.DatabaseID, j.DatabaseName, j.TargetTime, j.BaseGTIDExecuted, j.BasebackupID,
                   j.DryRun, j.Status, j.ClaimedAt, j.ErrorMessage, j.CreatedAt, j.UpdatedAt));
  return j;
}

}  // namespace pellomar::mysqlpitr
