/*
 * Reads, creates and prints 16-byte UUIDs in their 36-character hyphenated form, accepting hex
 * digits of either case but writing lower case, so a parsed text that is printed again comes out
 * normalized.
 */
#include "internal/authif/uuid.hpp"

#include <openssl/rand.h>

namespace pellomar::authif {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Result<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return ErrInvalidUUID;
  std::array<uint8_t, 16> b{};
  size_t out = 0;
  // The groups between hyphens have even lengths (8, 4, 4, 4, 12), so a pair never straddles a
  // hyphen, i + 1 stays below 36 and exactly 16 bytes are filled.
  for (size_t i = 0; i < 36;) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return ErrInvalidUUID;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return ErrInvalidUUID;
    b[out++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return from_bytes(b);
}

Result<UUID> UUID::random() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Error("uuid: random source failed");
  }
  // Sets version 4 and the RFC variant: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8. The other
  // 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return from_bytes(b);
}

std::string UUID::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Two digits a byte put these hyphens at text positions 8, 13, 18 and 23, where parse()
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b_[i] >> 4]);
    s.push_back(kHex[b_[i] & 0xf]);
  }
  return s;
}

bool UUID::is_nil() const {
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

}  // namespace pellomar::authif
