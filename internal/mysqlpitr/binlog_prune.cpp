/*
 * Turns a clean-up cutoff into the lowest binlog sequence to keep, by picking the base backup that
 * anchors restores and reading the number at the end of its binlog file name.
 */
#include "internal/mysqlpitr/binlog_prune.hpp"

#include <limits>

#include "internal/mysqlpitr/continuity.hpp"
#include "internal/platform/pg/error.hpp"

namespace pellomar::mysqlpitr {

Result<std::optional<int64_t>> BinlogKeepFrom(const Context& ctx, const MySQLBasebackupStore& bases, const UUID& tenant,
                                              const UUID& database, TimePoint cutoff) {
  auto anchor = bases.LatestUploadedBeforeTime(ctx, tenant, database, cutoff);
  // Just ErrNoRows leads to this second lookup; another error from the first one stays in `anchor`
  // and is returned below.
  if (!anchor.ok() && is(anchor.error(), platform::pg::ErrNoRows)) anchor = bases.OldestUploaded(ctx, tenant, database);
  if (!anchor.ok()) {
    if (is(anchor.error(), platform::pg::ErrNoRows)) return std::optional<int64_t>();
    return anchor.error();
  }
  auto seq = ParseBinlogFileSeq(anchor->BinlogFile);
  return std::optional<int64_t>(seq.ok() ? *seq : std::numeric_limits<int64_t>::min());
}

}  // namespace pellomar::mysqlpitr
