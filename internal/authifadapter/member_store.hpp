// MemberStore: user administration inside one tenant: its members, local
// accounts, roles, activation, deletion and the revocation of a member's
// sessions. The contract every store keeps is in store.hpp.
//
// The three changes that can take an owner away (UpdateMembershipRole,
// SetUserActive, DeleteUser) run as one transaction under a per-tenant lock
// and refuse with ErrLastOwner when the user is an active owner and no other
// active owner of the tenant would remain (fixture accounts do not count).
// Concurrent changes of one tenant's members therefore cannot leave it
// without an owner.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/store.hpp"
#include "internal/authifadapter/user_store.hpp"  // ErrUserNotFound, ErrUserExists

namespace pellomar::authifadapter {

// A change that would take the last active owner away from a tenant
// (demotion, deactivation or deletion); the tenant would be left without
// anyone who may administer owners.
inline constexpr Sentinel ErrLastOwner{"last owner of the tenant", Code::PermissionDenied};
// A deletion that would leave the tenant without a member of role admin
// (asked for with keep_last_admin).
inline constexpr Sentinel ErrLastAdmin{"last administrator of the tenant", Code::PermissionDenied};
// A change by someone who is not an owner that would grant the owner role
// or change an owner's role.
inline constexpr Sentinel ErrOwnerRole{"only an owner may grant or remove the owner role", Code::PermissionDenied};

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

class MemberStore {
 public:
  explicit MemberStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // The tenant's users with their membership of that tenant, fixtures left
  // out, oldest first. Errors "list members: %w", "scan member: %w".
  Result<std::vector<MemberUser>> ListMembers(const Context& ctx, const UUID& tenant) const;
  // One transaction: the users row (an empty hash is stored as NULL; active;
  // `is_fixture` as given) and its membership with `role`, under a new
  // random id, which it returns. Nothing stays when a step fails. An e-mail
  // address that an account of any tenant has already gives ErrUserExists.
  // Errors "create local user: email is required", "create local user: role
  // is required", "begin create user: %w", "insert user: %w", "insert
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

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
