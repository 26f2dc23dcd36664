// Store: what the SCIM handlers need from the console's database, and the
// records they exchange with it. The console's Service fulfils it
// (internal/authifadapter/scim_store.hpp); tests may put their own behind a
// Handler.
//
// Every operation works inside one tenant. Those that can give a user a
// role, or change a user, take the role of the token that asks
// (`tokenRole`, see context.hpp): nothing they do reaches above what that
// token may grant. Failures carry the sentinels below, which is how the
// handlers choose their answer; the texts are for people.
//
// Implementations are used by every request thread at once and must be safe
// for that; the records are plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"
#include "internal/platform/id/uuid.hpp"

namespace pellomar::scim {

using platform::id::UUID;

// An e-mail address or group name that is taken.
inline constexpr Sentinel ErrSCIMDuplicate{"duplicate", Code::AlreadyExists};
// No such user or group in the tenant.
inline constexpr Sentinel ErrSCIMNotFound{"not found", Code::NotFound};
// The user's current role is one the token may not grant, so the token may
// not change the user.
inline constexpr Sentinel ErrUserRoleExceedsToken{"user role exceeds the token's role", Code::PermissionDenied};
// A request without the one value it cannot do without.
inline constexpr Sentinel ErrSCIMInvalid{"invalid", Code::InvalidArgument};

// A user as SCIM sees it: a `users` row with its role in the tenant.
struct SCIMUser {
  UUID ID;
  UUID TenantID;
  std::string ExternalID;
  std::string Email;
  std::string DisplayName;
  bool IsActive = false;
  std::string Role;  // the membership's role; viewer without one
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// A group with its members; MemberEmails runs parallel to MemberIDs.
struct SCIMGroup {
  UUID ID;
  UUID TenantID;
  std::string ExternalID;
  std::string DisplayName;
  std::string Role;
  std::vector<UUID> MemberIDs;
  std::vector<std::string> MemberEmails;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// SCIMCreateUser's answer: the user, and whether an inactive account of the
// tenant was taken up again rather than a new one made.
struct SCIMCreatedUser {
  SCIMUser User;
  bool Reactivated = false;
};

// SCIMPatchUser's answer: the user as it now reads, and what changed.
struct SCIMPatchedUser {
  SCIMUser User;
  bool DisplayNameChanged = false;
};

// A member's role as a group change moved it.
struct SCIMRoleChange {
  UUID UserID;
  std::string From;
  std::string To;
};

// A change of a group's members: the group as it now reads, how many
// members came and went, and the roles that moved with them.
struct SCIMGroupChange {
  SCIMGroup Group;
  int Added = 0;
  int Removed = 0;
  std::vector<SCIMRoleChange> RoleChanges;
};

// What a group list is narrowed to: the groups whose display name equals
// `Value` without regard to case (as SCIM compares it), or whose external
// id equals it exactly.
struct SCIMGroupFilter {
  enum class Attribute { DisplayName, ExternalID };
  Attribute On = Attribute::DisplayName;
  std::string Value;
};

template <class T>
struct SCIMPage {
  std::vector<T> Items;
  int64_t Total = 0;  // every match, not only this page
};

class Store {
 public:
  virtual ~Store() = default;

  // A new group with the role its name maps to. ErrSCIMDuplicate when the
  // tenant has a group of that name.
  virtual Result<SCIMGroup> SCIMCreateGroup(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                            std::string_view displayName, std::string_view role) const = 0;
  // A new active user with `role`, or the tenant's inactive user of that
  // e-mail made active again with these values; one transaction.
  // ErrSCIMDuplicate when the address belongs to an active user or to
  // another tenant; ErrUserRoleExceedsToken when the inactive user holds a
  // role `tokenRole` may not grant; ErrSCIMInvalid without an e-mail.
  virtual Result<SCIMCreatedUser> SCIMCreateUser(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                                 std::string_view email, std::string_view displayName,
                                                 std::string_view role, std::string_view tokenRole) const = 0;
  // Deletes the group; its former members' roles are worked out again
  // without it. ErrSCIMNotFound.
  virtual Result<SCIMGroupChange> SCIMDeleteGroup(const Context& ctx, const UUID& tenant, const UUID& group,
                                                  std::string_view tokenRole) const = 0;
  // Deactivates the user (nothing is removed) and ends its sessions; the
  // user as it now reads. ErrSCIMNotFound, ErrUserRoleExceedsToken.
  virtual Result<SCIMUser> SCIMDeleteUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                          std::string_view tokenRole) const = 0;
  // ErrSCIMNotFound.
  virtual Result<SCIMGroup> SCIMGetGroup(const Context& ctx, const UUID& tenant, const UUID& group) const = 0;
  // ErrSCIMNotFound.
  virtual Result<SCIMUser> SCIMGetUser(const Context& ctx, const UUID& tenant, const UUID& user) const = 0;
  // The groups by name, `count` of them from the 1-based `startIndex`;
  // with `filter` only those it matches.
  virtual Result<SCIMPage<SCIMGroup>> SCIMListGroups(const Context& ctx, const UUID& tenant,
                                                     const std::optional<SCIMGroupFilter>& filter, int64_t startIndex,
                                                     int64_t count) const = 0;
  // The users by e-mail, `count` of them from the 1-based `startIndex`;
  // with `email` only the one of that (lower-case) address.
  virtual Result<SCIMPage<SCIMUser>> SCIMListUsers(const Context& ctx, const UUID& tenant,
                                                   const std::optional<std::string>& email, int64_t startIndex,
                                                   int64_t count) const = 0;
  // Adds and removes members (users of this tenant only; other ids are
  // ignored) and, in the same transaction, gives each changed member that
  // SCIM provisioned the highest role among its groups, lowered to what
  // `tokenRole` may grant (viewer without groups); other members keep
  // theirs. ErrSCIMNotFound.
  virtual Result<SCIMGroupChange> SCIMPatchGroupMembers(const Context& ctx, const UUID& tenant, const UUID& group,
                                                        const std::vector<UUID>& add, const std::vector<UUID>& remove,
                                                        std::string_view tokenRole) const = 0;
  // Sets the active flag when given and the display name when not empty;
  // deactivating ends the user's sessions. ErrSCIMNotFound,
  // ErrUserRoleExceedsToken.
  virtual Result<SCIMPatchedUser> SCIMPatchUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                                std::optional<bool> active, std::string_view displayName,
                                                std::string_view tokenRole) const = 0;
};

}  // namespace pellomar::scim
