/*
 * Turns one row, selected as kBasebackupColumns, into a Basebackup.
 */
#include "internal/pitr/basebackup.hpp"

#include "internal/platform/pg/rows.hpp"

namespace pellomar::pitr {

Result<Basebackup> scanBasebackup(const platform::pg::Row& row) {
  Basebackup b;
  int64_t start = 0, end = 0;
  PLM_TRY(row.scan(b.ID, b.TenantID, b.DatabaseID, b.Status, b.PhysicalEngine, b.AllowExistingPGData, b.BytesUploaded,
                   b.Checksum, b.ErrorMessage, start, end, b.CreatedAt, b.ClaimedAt, b.UpdatedAt, b.CompletedAt));
  // The store binds LSNs as signed 64-bit values; the cast back restores the unsigned value, even
  // above the signed maximum.
  b.LSNStart = static_cast<uint64_t>(start);
  b.LSNEnd = static_cast<uint64_t>(end);
  return b;
}

}  // namespace pellomar::pitr
