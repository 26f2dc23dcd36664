// TOTP second factor (RFC 6238 over the RFC 4226 truncation): HMAC-SHA-1,
// 30-second steps counted from the Unix epoch, six digits; secrets are 20
// random bytes written in unpadded base32 (32 characters).
//
// VerifyTOTPStep tells which time step a code matched, so that a caller can
// remember the last step it accepted and refuse a code that was already used
// (a code stays valid for up to three steps with a skew of one, long enough
// to be replayed by someone who watched it being typed).
//
// Pure functions; a secret draws from the random source it is given. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/random.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::auth {

inline constexpr int64_t kTOTPPeriodSeconds = 30;

// 20 bytes of `random`, base32 without padding.
Result<std::string> GenerateTOTPSecret(platform::base::RandomSource& random);

// The six-digit code of `secret` at `t`. The secret is trimmed and upper-
// cased before it is decoded; padding or foreign symbols fail.
Result<std::string> TOTPAt(std::string_view secret, TimePoint t);
// The same for an explicit time step (Unix seconds / 30).
Result<std::string> TOTPForStep(std::string_view secret, int64_t step);

// The time step of `t`.
int64_t TOTPStep(TimePoint t);

// True when `code` (trimmed) is the code of one of the steps t-skew .. t+skew.
bool VerifyTOTP(std::string_view secret, std::string_view code, TimePoint t, int skew);

// As VerifyTOTP, but answers the latest matching step that lies after
// `last_used` (all steps when absent); nothing when no such step matches.
std::optional<int64_t> VerifyTOTPStep(std::string_view secret, std::string_view code, TimePoint t, int skew,
                                      std::optional<int64_t> last_used);

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=..."
// with the label escaped as one path segment and the values form-encoded.
std::string OTPAuthURL(std::string_view secret, std::string_view issuer, std::string_view account);

}  // namespace pellomar::auth
