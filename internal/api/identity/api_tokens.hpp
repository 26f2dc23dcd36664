// Bearer API tokens as the console's handlers see them.
//
// A token is "plm-api-" followed by 64 lowercase hex digits (32 bytes from
// the secure random source). The console stores only its SHA-256 and its
// first kAPITokenPrefixLength characters, which tell tokens apart on the
// page and in the audit trail; the text itself is shown once, in the answer
// that creates it, and never reaches a URL, a log line or an audit entry.
//
// The guard of the public API and the record it attaches are core's
// (core/token_guards.hpp); this is the token's format as the token page
// makes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/time.hpp"

namespace pellomar::api {

inline constexpr std::string_view kAPITokenScheme = "plm-api-";
// "plm-api-" and the first 8 hex digits.
inline constexpr size_t kAPITokenPrefixLength = 16;

// Year-month-day hours:minutes ("2025-03-07 14:05") in the console's time
// zone, as both token pages show their times.
std::string tokenTimeText(TimePoint t);

}  // namespace pellomar::api
