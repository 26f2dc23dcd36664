// The signed-in browser user of a request and the rules for local redirect
// targets. The guards themselves are methods of ServerCore
// (server_core.hpp):
//
//   withSession(h)           a valid session whose second factor is done
//   withPendingSession(h)    a valid session, also while the second factor
//                            is pending (the /mfa/verify and /mfa/setup pages)
//   withPermission(p, h)     as withSession, and the session's role holds the
//                            permission p (role_permissions)
//
// Routes name their guard in their feature's route table (route.hpp), for
// example
//
//   {"GET /admin/jobs", Guard::Permission, "jobs.read", handlerOf(this, &JobRoutes::handleJobsPage)},
//
// and the handler reads the user with sessionFromRequest(r).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/platform/http/request.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::api {

namespace http = platform::http;

// The session cookie and its companion, the pre-session CSRF value.
inline constexpr std::string_view kSessionCookie = "pellomar_session";
inline constexpr std::string_view kCSRFCookie = "pellomar_csrf";

// The five roles of a membership, most privileged first: the order of every
// role choice, and the order in which a token's role is capped by its
// creator's (token_guards.hpp).
inline constexpr std::array<std::string_view, 5> kRoleNames = {"owner", "admin", "operator", "auditor", "viewer"};

// Where a sign-in without a target, and the second-factor pages, land.
inline constexpr std::string_view kLandingPage = "/admin/dashboard";

// Expires the browser's cookie `name` (path "/", HttpOnly, SameSite Lax,
// Secure unless `secure` is false) at once.
void expireCookie(http::ResponseWriter& w, std::string_view name, bool secure);

// The hex SHA-256 of the lower-cased e-mail, first 12 bytes (24 digits):
// what sign-in audit entries carry instead of the address (audit.cpp).
std::string emailHash(std::string_view email);

struct adminSession {
  platform::id::UUID SessionID;
  platform::id::UUID UserID;
  platform::id::UUID TenantID;
  std::string Role;
  std::string Email;
  std::string DisplayName;
  bool MFAPending = false;
};

// The context a user's sealed TOTP secret is bound to in the secret box.
std::string mfaSecretContext(const platform::id::UUID& user);

// The adminSession a guard attached to the request, or the empty record.
const adminSession& sessionFromRequest(const http::Request& r);
void setSessionOnRequest(http::Request& r, adminSession s);

// Whether `target` may be redirected to after sign-in: a path on this host
// only. It must start with "/", not with "//", and hold no backslash and no
// control character, also after percent-decoding (so neither "/\evil" nor
// "/%2F%2Fevil" leads off the host).
bool isLocalRedirectTarget(std::string_view target);
// `target` when it is local, else "".
std::string localRedirectTarget(std::string_view target);

}  // namespace pellomar::api
