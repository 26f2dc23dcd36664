// Which archived binlog files a clean-up keeps.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/mysqlpitr/stores.hpp"

namespace pellomar::mysqlpitr {

// The lowest file_seq a clean-up up to `cutoff` must keep, or none when
// the database has no uploaded base backup (nothing anchors a restore).
// Restores from the newest base backup before the cutoff replay from its
// start file on, and later base backups start later: what lies there
// stays. Without such a base backup the oldest one decides; one whose
// coordinate does not read could start anywhere, so every file stays
// (the lowest value).
Result<std::optional<int64_t>> BinlogKeepFrom(const Context& ctx, const MySQLBasebackupStore& bases, const UUID& tenant,
                                              const UUID& database, TimePoint cutoff);

}  // namespace pellomar::mysqlpitr
