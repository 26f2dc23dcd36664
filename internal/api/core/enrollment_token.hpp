// The making of an enrollment token, shared by the pages that offer it (the
// keys page and the agents page): a fresh token is stored hashed for the
// signed-in user's tenant and audited; its clear text goes back to the
// caller alone, to be shown once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/core/server_core.hpp"

namespace pellomar::api {

// "plm-enroll-" and the lowercase hex of 24 random bytes.
inline constexpr std::string_view kEnrollmentTokenPrefix = "plm-enroll-";
inline constexpr auto kEnrollmentTokenLifetime = std::chrono::minutes(30);

struct newEnrollmentToken {
  std::string Token;        // the clear text, shown once
  std::string Fingerprint;  // the first 8 hex digits of its hash
  TimePoint ExpiresAt{};
};

// Who acts, as the token rows record it: the display name, else the
// e-mail address, else "Administrator".
std::string enrollmentActorName(const adminSession& s);

// Makes and stores a token and records "enrollment_token.created". A
// failure is logged under `logTag` ("[keys]") and answered 500 here; none
// then.
std::optional<newEnrollmentToken> createEnrollmentToken(ServerCore& core, http::ResponseWriter& w,
                                                        const http::Request& r, const adminSession& s,
                                                        std::string_view logTag);

}  // namespace pellomar::api
