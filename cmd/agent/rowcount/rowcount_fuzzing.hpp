// The property both row-count fuzz targets check: any text is read into a
// manifest whose table count is its number of entries, whose keys pass
// `keyOk` and whose counts are not negative, or refused with an error; and
// the outcome does not depend on how the text was split into reads.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/io/io_testing.hpp"
#include "internal/wire/row_count_manifest.hpp"

namespace pellomar::agent::rowcount::testing {

template <class Scan, class KeyOk>
void checkScanner(Scan scan, std::string_view in, KeyOk keyOk) {
  platform::io::StringReader whole(in);
  auto a = scan(whole);
  platform::io::testing::PieceReader pieces(in, 3);
  auto b = scan(pieces);
  if (a.ok() != b.ok()) __builtin_trap();
  if (!a.ok()) {
    if (a.error().message() != b.error().message()) __builtin_trap();
    return;
  }
  if (*a != *b) __builtin_trap();
  if (a->TableCount != static_cast<int64_t>(a->RowCounts.size())) __builtin_trap();
  for (const auto& [key, rows] : a->RowCounts) {
    if (!keyOk(key) || rows < 0) __builtin_trap();
  }
}

}  // namespace pellomar::agent::rowcount::testing
