// ScopeStore: per-database scopes, the rows that narrow a member to chosen
// databases of a tenant, and the one check of database access built on
// them. The contract every store keeps is in store.hpp.
//
// A member without scope rows in a tenant may act on every database of it;
// with at least one row, exactly on the databases listed. The role is not
// consulted: scopes narrow owners and administrators alike and never grant
// what the role does not.
#pragma once

#include <string>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/authifadapter/user_store.hpp"  // ErrMembershipNotFound

namespace pellomar::authifadapter {

// A scope save named a database id that is no database of the tenant.
inline constexpr Sentinel ErrScopeDatabaseNotFound{"no database of the tenant", Code::NotFound};

// One scope row of a member: the member may act on this object.
struct MembershipScope {
  std::string ScopeType;  // "database"
  UUID ScopeID;
};

// A database of the tenant as the scope page offers it.
struct ScopedDatabase {
  UUID ID;
  std::string Name;
  std::string Engine;
  bool Scope = false;  // the member has a scope row for this database
};

class ScopeStore {
 public:
  explicit ScopeStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // All rows of the member in the tenant, every scope type, by scope id.
  // Errors "list user scopes: %w", "scan scope: %w".
  Result<std::vector<MembershipScope>> ListUserScopes(const Context& ctx, const UUID& user, const UUID& tenant) const;
  // One transaction: replaces every row of the member in the tenant by one
  // 'database' row per id, in order; an empty list gives global access. A
  // user without a membership of the tenant gives ErrMembershipNotFound, an
  // id that is no database of the tenant (in any lifecycle state)
  // ErrScopeDatabaseNotFound; then, and on any other failure (a repeated id
  // breaks the unique rule), nothing changes. Errors "begin set scopes:
  // %w", "check scopes: %w", "delete old scopes: %w", "insert scope: %w"; a
  // failed commit unchanged.
  Status SetUserScopes(const Context& ctx, const UUID& user, const UUID& tenant,
                       const std::vector<UUID>& database_ids) const;
  // The tenant's active, non-fixture databases by name, each marked with
  // whether the member has a scope row for it. Errors "list databases for
  // scope: %w", "scan scoped db: %w".
  Result<std::vector<ScopedDatabase>> ListDatabasesForScope(const Context& ctx, const UUID& user,
                                                            const UUID& tenant) const;
  // The single check of database access in the console: every route and
  // worker that acts on one database on behalf of a user (also the creator
  // of an API token) must call it and refuse or skip the database when it
  // answers false. True when the member has no 'database' scope rows in the
  // tenant (global access), else exactly when one of them names
  // `database`. Neither the role, the membership nor the database's
  // existence is consulted. One statement, so a concurrent SetUserScopes is
  // seen wholly or not at all. Errors "check database access: %w".
  Result<bool> HasDatabaseAccess(const Context& ctx, const UUID& user, const UUID& tenant, const UUID& database) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
