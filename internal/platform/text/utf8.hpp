// UTF-8 and ASCII text helpers with the exact semantics the system's Go-era
// formats expect.
//
// Decoding follows the standard rules strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF); every byte that does not start a valid
// sequence counts as one U+FFFD, so counts and truncations never depend on
// how a broken sequence continues. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellomar::platform::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;  // kRuneError for an invalid byte
  size_t size;     // bytes consumed: 1..4, 1 for an invalid byte, 0 at the end
};

// The code point that starts at s[pos].
Rune decode_rune(std::string_view s, size_t pos = 0);
// The code point that ends at s.size().
Rune decode_last_rune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values above U+10FFFF).
void append_rune(std::string& out, char32_t r);

bool valid_utf8(std::string_view s);
// Number of code points; each invalid byte counts as one.
size_t utf8_length(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that does not cut a code point.
std::string_view utf8_truncate_bytes(std::string_view s, size_t max_bytes);
// The prefix holding the first `max_runes` code points (invalid bytes count as one).
std::string_view utf8_truncate_runes(std::string_view s, size_t max_runes);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t r);
// Leading and trailing white space removed.
std::string_view trim_space(std::string_view s);
// Leading and trailing ASCII white space (blank, \t \n \v \f \r) removed;
// every other byte, U+00A0 included, stays: how form values and configured
// keys are read.
std::string_view trim_ascii_space(std::string_view s);
// The runs of `s` between ASCII white space, in order; none for a blank text.
std::vector<std::string_view> split_ascii_space(std::string_view s);

// Only A-Z / a-z change; every other byte, UTF-8 included, is kept.
std::string ascii_lower(std::string_view s);

// Unicode simple case folding (one code point to one code point, the C and
// S mappings of the Unicode 14 case-folding data): texts that differ only
// in letter case, in any script, come out equal ("ÖZ" and "öz", "ΣΑΣ" and
// "σας"). Mostly the lower case; "ß" stays, the Kelvin sign becomes "k".
// Bytes that are no valid UTF-8 are kept as they are.
std::string fold_case(std::string_view s);
char32_t fold_rune(char32_t r);
std::string ascii_upper(std::string_view s);

}  // namespace pellomar::platform::text
