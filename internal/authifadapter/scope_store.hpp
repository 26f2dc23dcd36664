// ScopeStore: per-database scopes, the rows that narrow a member to chosen
// databases of a tenant, and the one check of database access built on
// them. The contract every store keeps is in store.hpp.
//
// A member without scope rows in a tenant may act on every database of it;
// with at least one row, exactly on the databases listed. The role is not
// consulted: scopes narrow owners and administrators alike and never grant
// what the role does not.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The databases a member may act on in one tenant: every one (Global), or
// exactly the listed ones. The one rule of database access; everything
// that asks (HasDatabaseAccess, the console's routes, the lists they
// filter) asks this.
struct DatabaseScope {
  bool Global = false;
  std::set<UUID> IDs;
  // The names of those of IDs that are databases of the tenant: records
  // that know their database by name only (drills, the job list) are
  // judged by it, as names are unique in a tenant.
  std::set<std::string, std::less<>> Names;

  // Whether the member may act on `database`. The nil id (a job whose
  // database is gone) is in no list, so only a global member passes.
  bool allows(const UUID& database) const { return Global || IDs.count(database) == 1; }
  bool allowsName(std::string_view database) const { return Global || Names.count(database) == 1; }
  // None for a global member, else the databases listed: for a read that
  // narrows in its statement.
  std::optional<std::vector<UUID>> restriction() const {
    if (Global) return std::nullopt;
    return std::vector<UUID>(IDs.begin(), IDs.end());
  }
  // The same by name, for records that know their database by name.
  std::optional<std::vector<std::string>> nameRestriction() const {
    if (Global) return std::nullopt;
    return std::vector<std::string>(Names.begin(), Names.end());
  }
  // Leaves in `rows` those whose database the member may act on;
  // `databaseOf(row)` gives it as a UUID, an optional one (none: only a
  // global member) or a name.
  template <class Row, class Key>
  void keepAllowed(std::vector<Row>& rows, Key databaseOf) const {
    if (Global) return;
    std::erase_if(rows, [&](const Row& row) { return !allowsValue(databaseOf(row)); });
  }

 private:
  bool allowsValue(const UUID& id) const { return allows(id); }
  bool allowsValue(const std::optional<UUID>& id) const { return id && allows(*id); }
  bool allowsValue(std::string_view name) const { return allowsName(name); }

 public:
  // The scope of nobody: no database at all.
  static DatabaseScope none() { return {}; }
  // Every database: for callers that act for no member (an agent).
  static DatabaseScope all() { return {.Global = true, .IDs = {}, .Names = {}}; }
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
  // The member's scope in the tenant: Global when it has no 'database'
  // scope rows there, else the databases they name (with the names of
  // those that exist). Neither the role nor the membership is consulted,
  // and a row for a database that is gone still narrows the member. One statement,
  // so a concurrent SetUserScopes is seen wholly or not at all. Errors
  // "check database access: %w", "scan scope: %w".
  Result<DatabaseScope> DatabaseScopeOf(const Context& ctx, const UUID& user, const UUID& tenant) const;
  // The single check of database access in the console: every route and
  // worker that acts on one database on behalf of a user (also the creator
  // of an API token) must call it, or read DatabaseScopeOf once for many
  // databases, and refuse or skip the database when it answers false:
  // DatabaseScopeOf(...).allows(database).
  Result<bool> HasDatabaseAccess(const Context& ctx, const UUID& user, const UUID& tenant, const UUID& database) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
