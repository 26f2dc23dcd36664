// APITokenStore: `api_tokens`, the bearer tokens of the public API. The
// contract every store keeps is in store.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/bearer_token.hpp"
#include "internal/authifadapter/store.hpp"

namespace pellomar::authifadapter {

// The one not-found error of the API-token operations (unknown id, another
// tenant's token, already revoked) and of the lookup by hash.
inline constexpr Sentinel ErrAPITokenNotFound{"api token not found", Code::NotFound};
// A token whose hash a stored token has already (the hash is unique).
inline constexpr Sentinel ErrAPITokenExists{"api token already exists", Code::AlreadyExists};

// Uses of one token within this time (an SQL interval) of its last
// recorded use are not recorded again.
inline constexpr std::string_view kTokenUseWindowSQL = "10 minutes";

// One `api_tokens` row.
struct APIToken : BearerToken {};

class APITokenStore {
 public:
  explicit APITokenStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Inserts a token (id and created_at from the defaults; `creator` nil is
  // stored as NULL, no expiry as NULL) and returns the stored row. A hash
  // that is stored already gives ErrAPITokenExists; other database errors
  // (such as a role the CHECK refuses) come back unchanged.
  Result<APIToken> CreateAPIToken(const Context& ctx, const UUID& tenant, std::string_view name,
                                  std::string_view token_hash, std::string_view prefix, std::string_view role,
                                  const UUID& creator, std::optional<TimePoint> expires) const;
  // Every token of the tenant, revoked and expired ones included, newest
  // first, with the creator's e-mail. Errors "list api tokens: %w",
  // "scan api token: %w".
  Result<std::vector<APIToken>> ListAPITokens(const Context& ctx, const UUID& tenant) const;
  // The token with that hash, of any tenant; ErrAPITokenNotFound, or the
  // driver's error unchanged.
  Result<APIToken> GetAPITokenByHash(const Context& ctx, std::string_view token_hash) const;
  // Moves last_used_at to `now` unless the token was already used within
  // kTokenUseWindowSQL before it; true when the row changed, which makes this
  // use the one that is recorded for the window.
  Result<bool> TouchAPITokenLastUsed(const Context& ctx, const UUID& id, TimePoint now) const;
  // Sets revoked_at on the tenant's token when not yet set;
  // ErrAPITokenNotFound when no row changed, else "revoke api token: %w".
  Status RevokeAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // Deletes the tenant's token; ErrAPITokenNotFound when none, else
  // "delete api token: %w".
  Status DeleteAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
