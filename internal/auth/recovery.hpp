// Recovery codes: the one-time fallback of the second factor. A code is 16
// symbols of the alphabet "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" (80 random
// bits) in four groups of four, "XXXX-XXXX-XXXX-XXXX"; only its SHA-256 is
// stored. The hash is taken of the text exactly as given, so a code typed
// in lower case or with a blank does not match.
//
// Pure functions; codes draw from the random source they are given. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/random.hpp"

namespace pellomar::auth {

inline constexpr int kRecoveryCodeCount = 8;

// `count` fresh codes from `random`, or an error and none.
Result<std::vector<std::string>> GenerateRecoveryCodes(int count, platform::base::RandomSource& random);

// 64 lowercase hex digits of SHA-256(code).
std::string HashRecoveryCode(std::string_view code);

}  // namespace pellomar::auth
