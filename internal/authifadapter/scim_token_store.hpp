// SCIMTokenStore: `scim_tokens`, the bearer tokens of the SCIM endpoint,
// with the same shape and rules as the API tokens. The contract every store
// keeps is in store.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/bearer_token.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The one not-found error of the SCIM-token operations (unknown id, another
// tenant's token, already revoked) and of the lookup by hash.
inline constexpr Sentinel ErrSCIMTokenNotFound{"scim token not found", Code::NotFound};
// A token whose hash a stored token has already (the hash is unique).
inline constexpr Sentinel ErrSCIMTokenExists{"scim token already exists", Code::AlreadyExists};

// One `scim_tokens` row.
struct SCIMToken : BearerToken {};

class SCIMTokenStore {
 public:
  explicit SCIMTokenStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // As APITokenStore::CreateAPIToken, for scim_tokens (the role comes
  // before the hash here): a hash that is stored already gives
  // ErrSCIMTokenExists, other database errors come back unchanged.
  Result<SCIMToken> CreateSCIMToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                    std::string_view role, std::string_view token_hash, std::string_view prefix,
                                    const UUID& creator, std::optional<TimePoint> expires) const;
  // Errors "list scim tokens: %w", "scan scim token: %w".
  Result<std::vector<SCIMToken>> ListSCIMTokens(const Context& ctx, const UUID& tenant) const;
  // ErrSCIMTokenNotFound, or the driver's error unchanged.
  Result<SCIMToken> GetSCIMTokenByHash(const Context& ctx, std::string_view token_hash) const;
  Status TouchSCIMTokenLastUsed(const Context& ctx, const UUID& id) const;
  // ErrSCIMTokenNotFound when no row changed, else "revoke scim token: %w".
  Status RevokeSCIMToken(const Context& ctx, const UUID& tenant, const UUID& id) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
