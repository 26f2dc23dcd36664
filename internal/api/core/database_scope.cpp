// Who a request acts for when it names a database, and what that person's
// scope allows.
#include "internal/api/core/server_core.hpp"
#include "internal/authifadapter/database_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {

namespace {

struct actingMember {
  platform::id::UUID user;
  platform::id::UUID tenant;
};

// The signed-in user, or the creator of the request's API token; none for
// a request that neither guard admitted (or a token whose creator is gone).
std::optional<actingMember> actingMemberOf(const http::Request& r) {
  if (const adminSession& s = sessionFromRequest(r); !s.SessionID.is_nil()) {
    return actingMember{s.UserID, s.TenantID};
  }
  if (const apiTokenIdentity& t = apiTokenFromRequest(r); !t.TokenID.is_nil() && t.CreatedBy) {
    return actingMember{*t.CreatedBy, t.TenantID};
  }
  return std::nullopt;
}

}  // namespace

authifadapter::DatabaseScope ServerCore::databaseScope(const http::Request& r, std::string_view tag) const {
  const auto member = actingMemberOf(r);
  if (!member) return authifadapter::DatabaseScope::none();
  auto scope = svc_->scopes().DatabaseScopeOf(r.context(), member->user, member->tenant);
  if (!scope.ok()) {
    log::printf("[%s] DatabaseScopeOf(user=%s): %v", tag, member->user.str(), scope.error());
    return authifadapter::DatabaseScope::none();
  }
  return std::move(scope).value();
}

bool ServerCore::mayActOnDatabase(const http::Request& r, const platform::id::UUID& database,
                                  std::string_view tag) const {
  return databaseScope(r, tag).allows(database);
}

Result<authifadapter::DatabaseRow> ServerCore::scopedDatabase(const http::Request& r, const platform::id::UUID& tenant,
                                                              const platform::id::UUID& id,
                                                              std::string_view tag) const {
  if (!mayActOnDatabase(r, id, tag)) return Error(authifadapter::ErrDatabaseNotFound);
  return svc_->databases().GetDatabaseForTenant(r.context(), tenant, id);
}

}  // namespace pellomar::api
