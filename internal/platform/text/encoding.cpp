#include "internal/platform/text/encoding.hpp"

#include <array>
#include <cstdint>

#include "internal/platform/base/format.hpp"

namespace pellomar::platform::text {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr uint8_t kInvalid = 0xFF;

using Table = std::array<uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet, bool fold_case) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<uint8_t>(i);
    if (fold_case && c >= 'A' && c <= 'Z') t[c - 'A' + 'a'] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr Table kStdTable = make_table(kStdAlphabet, false);
constexpr Table kUrlTable = make_table(kUrlAlphabet, false);
constexpr Table kBase32Table = make_table(kBase32Alphabet, true);

Error corrupt(std::string_view what, size_t pos) {
  return Error(base::strf("illegal %s data at input byte %d", what, pos), ErrCorruptInput);
}

// Decodes groups of `group` characters of `bits` bits each. `valid_tail`
// lists, per count of characters in the final group, whether that count can
// end a stream (for base64 1 cannot, for base32 1, 3 and 6 cannot).
Result<std::string> decode_groups(std::string_view text, const Table& table, size_t group, unsigned bits, bool padded,
                                  bool ignore_newlines, const bool* valid_tail, std::string_view what) {
  std::string out;
  out.reserve(text.size() * bits / 8 + 1);
  uint64_t acc = 0;
  unsigned nacc = 0;    // bits held in acc
  size_t in_group = 0;  // characters of the current group seen so far
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (ignore_newlines && (c == '\r' || c == '\n')) continue;
    if (c == '=') break;
    const uint8_t v = table[c];
    if (v == kInvalid) return corrupt(what, i);
    acc = (acc << bits) | v;
    nacc += bits;
    if (nacc >= 8) {
      nacc -= 8;
      out.push_back(static_cast<char>((acc >> nacc) & 0xFF));
    }
    in_group = (in_group + 1) % group;
  }
  if (i == text.size()) {
    // No padding seen. A padded stream must end on a whole group; any stream
    // must end where a whole number of bytes ends.
    if (padded && in_group != 0) return corrupt(what, text.size());
    if (!valid_tail[in_group]) return corrupt(what, text.size());
    return out;
  }
  // Padding starts at i.
  if (!padded || in_group == 0 || !valid_tail[in_group]) return corrupt(what, i);
  const size_t need = group - in_group;
  size_t seen = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (ignore_newlines && (c == '\r' || c == '\n')) continue;
    if (c != '=' || seen == need) return corrupt(what, i);
    ++seen;
  }
  if (seen != need) return corrupt(what, text.size());
  return out;
}

}  // namespace

std::string base64_encode(std::string_view data, Base64Encoding enc) {
  const std::string_view alphabet = enc.url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Encoding enc) {
  static constexpr bool kTail[4] = {true, false, true, true};
  return decode_groups(text, enc.url ? kUrlTable : kStdTable, 4, 6, enc.padded, enc.ignore_newlines, kTail, "base64");
}

std::string base32_encode(std::string_view data, bool padded) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  uint64_t acc = 0;
  unsigned nacc = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    nacc += 8;
    while (nacc >= 5) {
      nacc -= 5;
      out.push_back(kBase32Alphabet[(acc >> nacc) & 31]);
    }
  }
  if (nacc > 0) out.push_back(kBase32Alphabet[(acc << (5 - nacc)) & 31]);
  if (padded) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

Result<std::string> base32_decode(std::string_view text, bool padded) {
  // Final groups of 2, 4, 5 and 7 characters carry 1, 2, 3 and 4 bytes.
  static constexpr bool kTail[8] = {true, false, true, false, true, true, false, true};
  return decode_groups(text, kBase32Table, 8, 5, padded, false, kTail, "base32");
}

std::string hex_encode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // A bad character is reported before an odd length, so the message names
  // the first real fault.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0x20 && b < 0x7F) {
        return Error(base::strf("encoding/hex: invalid byte: U+%04X '%s'", b, text.substr(i, 1)), ErrCorruptInput);
      }
      return Error(base::strf("encoding/hex: invalid byte: U+%04X", b), ErrCorruptInput);
    }
  }
  if (text.size() % 2 != 0) return Error("encoding/hex: odd length hex string", ErrCorruptInput);
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace pellomar::platform::text
