// Private to the identity sources: what they all include.
#pragma once

#include "internal/api/core/signing.hpp"
#include "internal/api/identity/identity_routes.hpp"
#include "internal/auth/secretbox.hpp"
