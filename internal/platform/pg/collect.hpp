// collect_rows: one statement on a borrowed connection whose rows are read
// into records as they arrive, for the stores that list them.
//
// A failure to borrow or of the statement reads "<what>: <cause>"; the
// first row `scan` refuses ends the statement and reads "<scanWhat>:
// <cause>". On an error nothing collected is returned. Safe to call from
// several threads, as the pool is.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::platform::pg {

// `scan` turns a row into a Result<T>.
template <class T, class Scan>
Result<std::vector<T>> collect_rows(Pool& pool, const Context& ctx, std::string_view sql, std::span<const Param> params,
                                    Scan&& scan, std::string_view what, std::string_view scanWhat) {
  auto conn = pool.acquire(ctx);
  if (!conn.ok()) return base::errorf("%s: %w", what, conn.error());
  std::vector<T> out;
  std::optional<Error> scanErr;
  auto n = conn->conn().query_each(ctx, sql, params, [&](const Row& row) {
    Result<T> r = scan(row);
    if (!r.ok()) {
      scanErr = base::errorf("%s: %w", scanWhat, r.error());
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  });
  if (scanErr) return *std::move(scanErr);
  if (!n.ok()) return base::errorf("%s: %w", what, n.error());
  return out;
}

}  // namespace pellomar::platform::pg
