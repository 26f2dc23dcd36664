// The installation's first tenant and first administrator.
//
// CreateAdmin makes the first tenant when none exists (tier 'enterprise',
// an installation key that nobody knows: only a hash of a random value is
// stored, so agents are enrolled after an administrator issues a key in the
// console) and adds the administrator to the oldest tenant as its owner.
// The e-mail address is stored trimmed and in lower case, the form in which
// the password sign-in looks it up. An address that already belongs to a
// user, in any letter case and any tenant, creates nothing: the account
// keeps its password, name and role, and the outcome says so.
//
// The user row and its owner membership are written in one transaction, so
// a failure never leaves an account without its role. Two setups running at
// once against one database are not guarded against (one setup at a time).
// Safe from several threads; the pool belongs to the caller.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::setup {

enum class AdminOutcome {
  Created,  // a new user with the owner role
  Existed,  // an account with this address was there already; nothing written
};

Result<AdminOutcome> CreateAdmin(const Context& ctx, platform::pg::Pool& pool, std::string_view email,
                                 std::string_view password, std::string_view displayName);

// The address as it is stored and signed in with: surrounding white space
// removed, letters of every script case-folded (text::fold_case).
std::string normalizeEmail(std::string_view email);

}  // namespace pellomar::setup
