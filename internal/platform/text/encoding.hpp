// Binary-to-text encodings of RFC 4648 (base64, base64url, base32) and
// lowercase hex.
//
// Decoders are strict about the form they were asked for: a padded decoder
// needs the "=" padding, an unpadded one refuses it, and a character outside
// the alphabet fails (so "+" or "/" never pass as base64url). Line breaks are
// refused too unless the encoding says to skip them. Unused low bits of the
// last character are ignored, as the system's peers have always done.
// Failures carry ErrCorruptInput and name the offending input byte:
//   illegal base64 data at input byte 4
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::text {

inline constexpr Sentinel ErrCorruptInput{"illegal encoded data"};

struct Base64Encoding {
  bool url = false;              // "-" and "_" in place of "+" and "/"
  bool padded = true;            // "=" fills the last quantum
  bool ignore_newlines = false;  // decoding skips "\r" and "\n" (wrapped PEM/XML bodies)
};

inline constexpr Base64Encoding kStdEncoding{false, true};
inline constexpr Base64Encoding kRawStdEncoding{false, false};
inline constexpr Base64Encoding kUrlEncoding{true, true};
inline constexpr Base64Encoding kRawUrlEncoding{true, false};

std::string base64_encode(std::string_view data, Base64Encoding enc = kStdEncoding);
Result<std::string> base64_decode(std::string_view text, Base64Encoding enc = kStdEncoding);

// Base32 with the standard alphabet (A-Z, 2-7). Encoding writes upper case;
// decoding accepts either case. With padded == false the decoder refuses "=".
std::string base32_encode(std::string_view data, bool padded = true);
Result<std::string> base32_decode(std::string_view text, bool padded = true);

std::string hex_encode(std::string_view data);
// The value 0..15 of a hex digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Accepts upper- and lowercase digits; an odd length or another character fails.
Result<std::string> hex_decode(std::string_view text);

}  // namespace pellomar::platform::text
