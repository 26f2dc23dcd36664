// What the OIDC and SAML sign-in handlers share.
#pragma once

#include <chrono>
#include <string_view>

namespace pellomar::api::sign_in {

inline constexpr std::string_view kAirGap = "SSO/IdP ist im Air-Gap-Modus nicht verfügbar.";
// How long a started sign-in may take to come back from the provider.
inline constexpr std::chrono::seconds kPendingFor{600};

inline bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace pellomar::api::sign_in
