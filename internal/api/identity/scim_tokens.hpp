// SCIM bearer tokens as the SCIM page makes them. The guard in front of the
// SCIM routes and its error answer are core's (core/token_guards.hpp).
//
// A token is "scim_" followed by 48 lowercase hex digits (24 random bytes);
// the console stores its SHA-256 and its first 8 characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellomar::api {

inline constexpr std::string_view kSCIMTokenScheme = "scim_";
inline constexpr size_t kSCIMTokenPrefixLength = 8;

}  // namespace pellomar::api
