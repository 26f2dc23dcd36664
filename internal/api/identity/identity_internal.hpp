// Private to the identity sources.
#pragma once

#include <string>

#include "internal/api/core/signing.hpp"
#include "internal/api/identity/identity_routes.hpp"
#include "internal/auth/secretbox.hpp"

namespace pellomar::api {

// The context a sealed TOTP secret is bound to.
std::string mfaSecretContext(const platform::id::UUID& user);

}  // namespace pellomar::api
