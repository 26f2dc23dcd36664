/*
 * Computes the keyed signature and the fixed-width time text that signed values are built from,
 * without shared state; parseIssueTimePart reverses issueTimePart.
 */
#include "internal/api/core/signing.hpp"

#include <chrono>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/encoding.hpp"

namespace pellomar::api {

std::string hmacB64(const auth::Key32& key, std::string_view message) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  return platform::text::base64_encode(platform::crypto::hmac_sha256(k, message), platform::text::kRawUrlEncoding);
}

int64_t unixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::string issueTimePart(int64_t t) {
  std::string b(8, '\0');
  auto u = static_cast<uint64_t>(t);
  // Fills from the last byte back, lowest bits first, so 300 ends in 0x01 0x2c.
  for (int i = 7; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return platform::text::base64_encode(b, platform::text::kRawUrlEncoding);
}

std::optional<int64_t> parseIssueTimePart(std::string_view part) {
  // Eight bytes are 64 bits, which need 11 characters at six bits each.
  if (part.size() != 11) return std::nullopt;
  auto raw = platform::text::base64_decode(part, platform::text::kRawUrlEncoding);
  if (!raw.ok() || raw->size() != 8) return std::nullopt;
  uint64_t t = 0;
  // Unsigned, because a sign-extended byte from 0x80 up would overwrite the higher bits already
  // gathered.
  for (unsigned char c : *raw) t = t << 8 | c;
  return static_cast<int64_t>(t);
}

}  // namespace pellomar::api
