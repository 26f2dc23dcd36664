// SCIM bearer tokens: the token format and the guard's error answer. The
// guard itself is Server::withSCIMTokenFunc; it hands the token's tenant and
// role to the SCIM handlers through internal/scim/context.hpp.
//
// A token is "scim_" followed by 48 lowercase hex digits (24 random bytes);
// the console stores its SHA-256 and its first 8 characters.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/http/response.hpp"

namespace pellomar::api {

namespace http = platform::http;

inline constexpr std::string_view kSCIMTokenScheme = "scim_";
inline constexpr size_t kSCIMTokenPrefixLength = 8;

// Content-Type application/scim+json, the status, and exactly
// {"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"401","detail":"…"}
// with no line end; no authentication challenge header.
void scimError(http::ResponseWriter& w, int status, std::string_view detail);

}  // namespace pellomar::api
