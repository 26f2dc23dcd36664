// Small cryptographic helpers of the setup tool: bytes from the operating
// system's secure random source, version-4 UUIDs, SHA-256 in hex and a
// comparison whose time does not depend on where two texts differ.
//
// Pure functions over OpenSSL; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"

namespace pellomar::setup {

// `n` bytes from the secure random source.
Result<std::string> randomBytes(size_t n);
// A random (version 4) UUID in its 36-character lowercase text form.
Result<std::string> newUUID();
// Lowercase hex SHA-256 of `data` (64 characters).
std::string sha256Hex(std::string_view data);
// True when a and b are equal; the time taken depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pellomar::setup
