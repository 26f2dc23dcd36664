// Decimal integer parsing with exact rules: optional sign (signed only),
// ASCII digits, nothing else (no blanks, no "_", no "0x"), and an error when
// the value does not fit.
//
// Errors read as the system has always reported them, e.g.
//   strconv.ParseInt: parsing "12a": invalid syntax
//   strconv.ParseUint: parsing "18446744073709551616": value out of range
// and carry ErrSyntax or ErrRange for callers that branch on the reason.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::text {

inline constexpr Sentinel ErrSyntax{"invalid syntax"};
inline constexpr Sentinel ErrRange{"value out of range"};

Result<int64_t> parse_int64(std::string_view s);
Result<uint64_t> parse_uint64(std::string_view s);

}  // namespace pellomar::platform::text
