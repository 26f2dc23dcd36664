/*
 * Decodes, encodes, measures, cuts and trims UTF-8 text, and offers byte-wise helpers for ASCII.
 * The Unicode functions walk a text with decode_rune, which reports a size of at least 1 while
 * bytes remain, so their loops always advance. Functions that return string_view give back pieces
 * of the caller's text, which must outlive them. The ASCII helpers leave bytes from 0x80 up alone
 * and so cannot damage a multi-byte sequence.
 */
#include "internal/platform/text/utf8.hpp"

#include <algorithm>

namespace pellomar::platform::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune decode_rune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte fixes the length and the allowed range of the second byte,
  // which is what excludes overlong forms, surrogates and values past U+10FFFF.
  size_t len;
  // The range of an ordinary continuation byte; four lead bytes below narrow it.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could encode just values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // A lower second byte would give a value below U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // 0xED 0xA0 would begin the surrogates at U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // Below 0x90 the value would be under U+10000, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // 0xF4 0x90 would already be U+110000.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // `pos` is below the size here, so the subtraction cannot wrap.
  if (s.size() - pos < len) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // For E2 82 AC, cp goes from 2 to 0x82 here and to 0x20AC in the loop.
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    // Consumes one byte even if earlier ones matched, so the caller resumes at the second byte.
    if (!is_continuation(b)) return {kRuneError, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

Rune decode_last_rune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  // Walk back to the nearest lead byte (at most 4 bytes) and decode from there;
  // unless that sequence ends exactly at the end, the last byte stands alone.
  const size_t lim = end >= 4 ? end - 4 : 0;
  // For E2 82 AC AC this walks back to 0, where decoding takes 3 bytes; 3 is not the end, 4, so
  // the last AC counts as a single invalid byte.
  size_t start = end - 1;
  while (start > lim && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  const Rune r = decode_rune(s, start);
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void append_rune(std::string& out, char32_t r) {
  // Keeps the output valid UTF-8 whatever the caller passes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode_rune(s, i);
    // The size tells a broken byte from a real U+FFFD, which is valid and takes 3 bytes.
    if (r.value == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_rune(s, i).size;
  }
  return n;
}

std::string_view utf8_truncate_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    const size_t next = i + decode_rune(s, i).size;
    // Stops before the code point that would cross the limit: a 3-byte character with a limit of 2
    // yields an empty text.
    if (next > max_bytes) break;
    i = next;
  }
  return s.substr(0, i);
}

std::string_view utf8_truncate_runes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); ++n) i += decode_rune(s, i).size;
  return s.substr(0, i);
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decode_rune(s, 0);
    // An invalid byte decodes to U+FFFD, which is no white space, so trimming stops there; a lone
    // 0xA0 byte stays.
    if (!is_space(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    const Rune r = decode_last_rune(s);
    if (!is_space(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // A non-blank byte exists at this point, so the second search succeeds too.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> split_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (size_t start = s.find_first_not_of(kSpace); start != std::string_view::npos;) {
    // The last word has no space after it; min turns npos into the size, and the next search then
    // ends the loop.
    const size_t end = std::min(s.find_first_of(kSpace, start), s.size());
    out.push_back(s.substr(start, end - start));
    start = s.find_first_not_of(kSpace, end);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Explicit ranges keep the result independent of the C locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace pellomar::platform::text
