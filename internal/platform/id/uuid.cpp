/*
 * Turns UUIDs into text and back, and makes new ones from random bytes or a hashed name. parse is
 * the one strict reader; parse_any_form only rewrites the other accepted spellings and hands the
 * result to it. Both generators fill 16 bytes and then overwrite the version and variant bits.
 */
#include "internal/platform/id/uuid.hpp"

#include <cstring>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::platform::id {

namespace {

bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Result<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return ErrInvalidUUID;
  // Every row of most tables carries a few of these; no allocation here.
  std::array<uint8_t, 16> b{};
  size_t at = 0;
  for (size_t i = 0; i < text.size();) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return ErrInvalidUUID;
      ++i;
      continue;
    }
    const int hi = text::hex_digit_value(text[i]);
    // Reading text[i + 1] stays in range: each group has an even number of digits, so no pair
    // straddles a hyphen position and the last one starts at 34. The 32 digits fill b exactly.
    const int lo = text::hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return ErrInvalidUUID;
    b[at++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return from_bytes(b);
}

Result<UUID> UUID::parse_any_form(std::string_view s) {
  constexpr std::string_view kURN = "urn:uuid:";
  if (s.size() == 36 + kURN.size()) {
    std::string prefix(s.substr(0, kURN.size()));
    for (char& c : prefix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Another prefix leaves s at 45 characters, which parse refuses by length.
    if (prefix == kURN) s.remove_prefix(kURN.size());
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    std::string hyphenated;
    hyphenated.reserve(36);
    for (size_t i = 0; i < s.size(); ++i) {
      // i counts digits, not output characters: hyphens put before digits 8, 12, 16 and 20 land at
      // text positions 8, 13, 18 and 23.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
      hyphenated.push_back(s[i]);
    }
    return parse(hyphenated);
  }
  return parse(s);
}

Result<UUID> UUID::random() { return random(crypto::system_random()); }

Result<UUID> UUID::random(base::RandomSource& source) {
  std::array<uint8_t, 16> b{};
  if (Status st = source.fill(b.data(), b.size()); !st.ok()) return base::Error::wrapf("uuid", st.error());
  // The masks keep the remaining bits random: 0xff becomes 0x4f here, and 0x5a becomes 0x9a in
  // byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return from_bytes(b);
}

UUID UUID::name_based(const UUID& ns, std::string_view name) {
  const auto& nb = ns.bytes();
  const auto digest = crypto::sha1(std::string_view(reinterpret_cast<const char*>(nb.data()), nb.size()), name);
  std::array<uint8_t, 16> b{};
  // SHA-1 gives 20 bytes; the last 4 are dropped.
  std::memcpy(b.data(), digest.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);  // version 5
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return from_bytes(b);
}

std::string UUID::str() const {
  const std::string hex = text::hex_encode(std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()));
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
    s.push_back(hex[i]);
  }
  return s;
}

bool UUID::is_nil() const {
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

}  // namespace pellomar::platform::id
