// Decoding of the server's binary value formats, shared by the readers of
// query results (Row) and of binary COPY rows (CopyRow); not part of the
// API. `col` only names the value in error texts.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::platform::pg::detail {

// A big-endian integer of the binary format.
template <class T>
T big_endian(std::string_view v) {
  std::make_unsigned_t<T> u = 0;
  for (char c : v) u = static_cast<std::make_unsigned_t<T>>(u << 8 | static_cast<unsigned char>(c));
  return static_cast<T>(u);
}

// timestamptz or timestamp (read as UTC): eight bytes of microseconds since
// 2000-01-01; the infinite values and instants beyond TimePoint's range are
// errors.
Status binary_timestamp(std::string_view v, int col, TimePoint& out);
// uuid: its sixteen bytes.
Status binary_uuid(std::string_view v, int col, id::UUID& out);

}  // namespace pellomar::platform::pg::detail
