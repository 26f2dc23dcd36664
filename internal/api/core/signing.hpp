// The pieces of the console's signed values (CSRF tokens, the second
// factor's enrolment signatures): HMAC-SHA256 in unpadded base64url and
// issue times carried inside the value. Signatures are checked with
// platform/crypto's constant_time_equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/keyfile.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::api {

// The installation's CSRF key file in the configuration directory; every
// console node of an installation shares it.
inline constexpr std::string_view kCSRFKeyFile = "csrf.key";
// The agent upgrades' signing key in the configuration directory, unless
// PELLOMAR_UPGRADE_SIGNING_KEY_FILE names another.
inline constexpr std::string_view kUpgradeSigningKeyFile = "upgrade-signing.key";
// The directory below the configuration directory that local KMS master
// keys named on the KMS page go to, unless PELLOMAR_KMS_KEY_DIR names one.
inline constexpr std::string_view kMasterKeyDirName = "kms";

// HMAC-SHA256 under `key`, unpadded base64url.
std::string hmacB64(const auth::Key32& key, std::string_view message);

// Whole Unix seconds of `t` (rounded down).
int64_t unixSeconds(TimePoint t);
// Issue times inside signed tokens: 8 bytes of big-endian Unix seconds in
// unpadded base64url (11 characters).
std::string issueTimePart(int64_t unix_seconds);
std::optional<int64_t> parseIssueTimePart(std::string_view part);
// Signed values may come from a node whose clock runs a little ahead.
inline constexpr int64_t kClockSkewSeconds = 300;

}  // namespace pellomar::api
