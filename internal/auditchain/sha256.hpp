// SHA-256 for the chain and the anchors, over OpenSSL's EVP interface with
// the algorithm fetched once and one digest context per thread, so that
// hashing a long chain costs no allocation or provider lookup per entry.
// Safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellomar::auditchain::detail {

using Digest32 = std::array<uint8_t, 32>;

// SHA-256 of a followed by b.
Digest32 sha256(std::string_view a, std::string_view b = {});
// 64 lowercase hex digits.
std::string hex32(const Digest32& d);
void append_hex(std::string& out, const uint8_t* p, size_t n);

}  // namespace pellomar::auditchain::detail
