// Service: the console's data-access object. Handlers and workers read and
// write the console's PostgreSQL database through its methods, grouped by
// feature, one source file per feature.
//
// Conventions of every method: the first argument is the caller's context;
// a method runs one statement on the pool, or one transaction where its
// comment says so; every value is a bound parameter; whether an UPDATE or
// DELETE hit a row is judged from the affected-row count. A missing row is
// reported with a sentinel (ErrUserNotFound, ErrSessionNotFound,
// ErrMembershipNotFound) that callers test with is(); other errors are the
// driver's, unchanged, unless a method's comment names a wrapping text.
// Nothing is cached and nothing is retried.
//
// After construction a Service has no mutable state: any number of requests
// and workers use one at once; concurrency control is the pool's and the
// database's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authif/session.hpp"
#include "internal/authif/uuid.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/pg/pool.hpp"

namespace pellomar::authifadapter {

namespace pg = platform::pg;
using authif::Session;
using authif::UUID;

inline constexpr Sentinel ErrUserNotFound{"user not found"};
inline constexpr Sentinel ErrSessionNotFound{"session not found"};
inline constexpr Sentinel ErrMembershipNotFound{"membership not found"};

// One `users` row as the identity code reads it.
struct User {
  UUID ID;
  UUID TenantID;
  std::string Email;
  std::string DisplayName;
  bool IsActive = false;
  std::string IDPSubject;  // empty when not linked to an identity provider
  std::string IDPIssuer;
};

// The user as the password sign-in needs it.
struct LoginUser : User {
  std::string PasswordHash;  // empty: no local password (SSO-only account)
  bool MFAEnforced = false;
};

// --- API tokens and SCIM tokens: records and sentinels ---

// The one not-found error of the API-token operations (unknown id, another
// tenant's token, already revoked) and of the lookup by hash.
inline constexpr Sentinel ErrAPITokenNotFound{"api token not found"};
// The same for SCIM tokens.
inline constexpr Sentinel ErrSCIMTokenNotFound{"scim token not found"};

// One `api_tokens` row. The token text itself is never stored: TokenHash is
// its lowercase hex SHA-256, Prefix its first characters for display.
struct APIToken {
  UUID ID;
  UUID TenantID;
  std::string Name;
  std::string TokenHash;
  std::string Prefix;
  std::string Role;               // viewer, operator or admin
  std::optional<UUID> CreatedBy;  // none once the creator was deleted
  std::string CreatedByMail;      // filled only by ListAPITokens
  TimePoint CreatedAt{};
  std::optional<TimePoint> ExpiresAt;  // none: never expires
  std::optional<TimePoint> LastUsedAt;
  std::optional<TimePoint> RevokedAt;
  // The creator still exists and its account is active, as of the read. A
  // token acts on its creator's authority, so it stops working with it.
  bool CreatorActive = false;
};

// One `scim_tokens` row; the same shape and rules as APIToken.
struct SCIMToken {
  UUID ID;
  UUID TenantID;
  std::string Name;
  std::string TokenHash;
  std::string Prefix;
  std::string Role;
  std::optional<UUID> CreatedBy;
  std::string CreatedByMail;  // filled only by ListSCIMTokens
  TimePoint CreatedAt{};
  std::optional<TimePoint> ExpiresAt;
  std::optional<TimePoint> LastUsedAt;
  std::optional<TimePoint> RevokedAt;
  bool CreatorActive = false;
};

// --- end of API tokens and SCIM tokens: records and sentinels ---

// --- User administration and per-database scopes: records ---

// A change that would take the last active owner away from a tenant
// (demotion, deactivation or deletion); the tenant would be left without
// anyone who may administer owners.
inline constexpr Sentinel ErrLastOwner{"last owner of the tenant"};
// A deletion that would leave the tenant without a member of role admin
// (asked for with keep_last_admin).
inline constexpr Sentinel ErrLastAdmin{"last administrator of the tenant"};
// A change by someone who is not an owner that would grant the owner role
// or change an owner's role.
inline constexpr Sentinel ErrOwnerRole{"only an owner may grant or remove the owner role"};

// One member of a tenant as the users page lists it.
struct MemberUser {
  UUID ID;
  std::string Email;
  std::string DisplayName;
  std::string Role;  // memberships.role in the listed tenant
  bool IsActive = false;
  bool HasPassword = false;  // a local password is set (false: SSO/SCIM account)
  std::optional<TimePoint> LastLoginAt;
  TimePoint CreatedAt{};
};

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

class Service {
 public:
  explicit Service(pg::Pool pool) : pool_(std::move(pool)) {}

  pg::Pool& pool() const { return pool_; }

  // --- Sessions (sessions.cpp) ---

  // Inserts the session (its ID and CreatedAt are not used; an empty IP is
  // stored as NULL) and returns the id the database gave it.
  Result<UUID> CreateSession(const Context& ctx, const Session& s) const;
  // The row, whatever its state; the caller applies the validity rule.
  Result<Session> GetSession(const Context& ctx, const UUID& id) const;
  // The row whose refresh_hash is `hash` (the SHA-256 of a cookie token).
  Result<Session> GetSessionByRefreshHash(const Context& ctx, std::string_view hash) const;
  // Sets revoked_at where it is not yet set; ErrSessionNotFound otherwise.
  Status RevokeSession(const Context& ctx, const UUID& id) const;
  // Clears mfa_pending of a session that is not revoked.
  Status CompleteMFA(const Context& ctx, const UUID& id) const;
  Status TouchSessionIdle(const Context& ctx, const UUID& id, TimePoint t) const;
  // Revokes every open session of the user except `keep`; the count.
  Result<int64_t> RevokeOtherSessions(const Context& ctx, const UUID& user, const UUID& keep) const;

  // --- Users, memberships, second factor (users.cpp) ---

  Result<std::string> GetMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant) const;
  // users.mfa_secret as stored (sealed), empty when not enrolled; an unknown
  // user gives the driver's no-rows error.
  Result<std::string> GetUserMFA(const Context& ctx, const UUID& user) const;
  // One transaction: stores the (sealed) secret and the step its enrolment
  // code used, replaces all recovery codes of the user by `code_hashes` in
  // order. Any failure leaves the previous factor as it was.
  Status SetUserMFA(const Context& ctx, const UUID& user, std::string_view sealed_secret,
                    const std::vector<std::string>& code_hashes, std::optional<int64_t> accepted_step) const;
  // Records `step` as the user's last accepted TOTP step, only when it lies
  // after the stored one; true when it did (the code was not used before).
  Result<bool> ConsumeTOTPStep(const Context& ctx, const UUID& user, int64_t step) const;
  // Marks the user's unused recovery code with that hash used; true when one
  // row changed.
  Result<bool> ConsumeRecoveryCode(const Context& ctx, const UUID& user, std::string_view code_hash) const;
  // Exact match on the stored e-mail; errors other than ErrUserNotFound are
  // "get login user: %w".
  Result<LoginUser> GetLoginUserByEmail(const Context& ctx, std::string_view email) const;
  // ErrUserNotFound, or "scan user: %w".
  Result<User> GetUserByID(const Context& ctx, const UUID& id) const;
  // ErrUserNotFound, or "update user password: %w".
  Status UpdateUserPassword(const Context& ctx, const UUID& user, std::string_view hash) const;
  // One transaction: the new hash, and every other open session of the user
  // revoked, so a password that leaked stops working everywhere else.
  Status ChangeUserPassword(const Context& ctx, const UUID& user, std::string_view hash,
                            const UUID& keep_session) const;
  // "touch last login: %w"; an unknown id is no error.
  Status TouchLastLogin(const Context& ctx, const UUID& user) const;

  // --- Roles and permissions (permissions.cpp) ---

  // Whether `role` holds `permission` (exact, case-sensitive). A failed
  // query gives false and "has permission: %w".
  Result<bool> HasPermission(const Context& ctx, std::string_view role, std::string_view permission) const;
  // One entry per distinct name, true where held; an empty list answers at
  // once without a query. Errors "batch permissions: %w", "scan permission: %w".
  Result<std::map<std::string, bool>> BatchPermissions(const Context& ctx, std::string_view role,
                                                       const std::vector<std::string>& names) const;

  // --- API tokens (api_tokens.cpp) ---

  // Inserts a token (id and created_at from the defaults; `creator` nil is
  // stored as NULL, no expiry as NULL) and returns the stored row. Database
  // errors (such as a role the CHECK refuses) come back unchanged.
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
  // last_used_at = now().
  Status TouchAPITokenLastUsed(const Context& ctx, const UUID& id) const;
  // Sets revoked_at on the tenant's token when not yet set;
  // ErrAPITokenNotFound when no row changed, else "revoke api token: %w".
  Status RevokeAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const;
  // Deletes the tenant's token; ErrAPITokenNotFound when none, else
  // "delete api token: %w".
  Status DeleteAPIToken(const Context& ctx, const UUID& tenant, const UUID& id) const;

  // --- SCIM tokens (scim_tokens.cpp) ---

  // As CreateAPIToken, for scim_tokens.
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

  // --- end of API tokens and SCIM tokens ---

  // --- User administration (members.cpp) ---
  //
  // Every operation works inside one tenant. The three that can take an
  // owner away (UpdateMembershipRole, SetUserActive, DeleteUser) run as one
  // transaction under a per-tenant lock and refuse with ErrLastOwner when
  // the user is an active owner and no other active owner of the tenant
  // would remain (fixture accounts do not count). Concurrent changes of
  // one tenant's members therefore cannot leave it without an owner.

  // The tenant's users with their membership of that tenant, fixtures left
  // out, oldest first. Errors "list members: %w", "scan member: %w".
  Result<std::vector<MemberUser>> ListMembers(const Context& ctx, const UUID& tenant) const;
  // One transaction: the users row (an empty hash is stored as NULL; active;
  // `is_fixture` as given) and its membership with `role`, under a new
  // random id, which it returns. Nothing stays when a step fails. Errors
  // "create local user: email is required", "create local user: role is
  // required", "begin create user: %w", "insert user: %w", "insert
  // membership: %w", "commit create user: %w".
  Result<UUID> CreateLocalUser(const Context& ctx, const UUID& tenant, std::string_view email,
                               std::string_view display_name, std::string_view password_hash, std::string_view role,
                               bool is_fixture) const;
  // ErrUserNotFound when the user has no membership in the tenant,
  // ErrLastOwner, or "update membership role: %w". Unless `by_owner`, a new
  // role of owner or a member who is an owner now refuses with
  // ErrOwnerRole, decided under the tenant's lock so a promotion that
  // happens meanwhile is seen.
  Status UpdateMembershipRole(const Context& ctx, const UUID& user, const UUID& tenant, std::string_view role,
                              bool by_owner = true) const;
  // users.is_active of the tenant's user. ErrUserNotFound, ErrLastOwner
  // (only when deactivating), or "set user active: %w".
  Status SetUserActive(const Context& ctx, const UUID& tenant, const UUID& user, bool active) const;
  // Deletes the tenant's user; the schema removes its membership, sessions,
  // recovery codes and scopes and clears it from token creators and audit
  // actors, while approval requests that name it make the deletion fail.
  // ErrUserNotFound, ErrLastOwner, or "delete user: %w". With
  // `keep_last_admin`, a member of role admin is not deleted while the
  // tenant has at most one such member (fixtures not counted): ErrLastAdmin,
  // decided under the tenant's lock so two deletions cannot both pass.
  Status DeleteUser(const Context& ctx, const UUID& tenant, const UUID& user, bool keep_last_admin = false) const;
  // Revokes every open session of the user in the tenant; none is no error.
  // Errors "revoke user sessions: %w".
  Status RevokeUserSessions(const Context& ctx, const UUID& tenant, const UUID& user) const;

  // --- Per-database scopes (scopes.cpp) ---
  //
  // A member without scope rows in a tenant may act on every database of
  // it; with at least one row, exactly on the databases listed. The role is
  // not consulted: scopes narrow owners and administrators alike and never
  // grant what the role does not.

  // All rows of the member in the tenant, every scope type, by scope id.
  // Errors "list user scopes: %w", "scan scope: %w".
  Result<std::vector<MembershipScope>> ListUserScopes(const Context& ctx, const UUID& user, const UUID& tenant) const;
  // One transaction: replaces every row of the member in the tenant by one
  // 'database' row per id, in order. A failure (a repeated id breaks the
  // unique rule) rolls back and the previous rows stay; an empty list gives
  // global access. Ids are not checked against the tenant's databases.
  // Errors "begin set scopes: %w", "delete old scopes: %w", "insert scope:
  // %w"; a failed commit unchanged.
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

// The text form of a PostgreSQL text[] literal holding `items`, for binding
// as one array parameter ("$2::text[]").
std::string pgTextArray(const std::vector<std::string>& items);

}  // namespace pellomar::authifadapter
