// SCIMStore: the SCIM endpoint's users and groups (scim::Store). A user is
// a `users` row with its `memberships` role; a group is a `scim_groups` row
// with its members in `scim_group_members`. The contract every store keeps
// is in store.hpp; the operations' own rules are scim::Store's.
//
// E-mail addresses are looked up and stored case-folded; the lookup spans
// every tenant, since an address is unique across the installation. Users
// that SCIM creates or takes up again carry idp_issuer "scim" and no
// password. Creating, reactivating, changing members and deleting groups
// each run as one transaction; the changes of one tenant's groups are
// serialised by a per-tenant lock, so two concurrent changes cannot leave a
// member with a role worked out from a state that no longer holds.
#pragma once

#include "internal/authifadapter/store.hpp"
#include "internal/scim/store.hpp"

namespace pellomar::authifadapter {

class SCIMStore final : public scim::Store {
 public:
  explicit SCIMStore(pg::Pool pool) : pool_(std::move(pool)) {}

  // Errors: "email is required", "lookup scim user: %w", "insert scim
  // user: %w", "insert scim membership: %w", "reactivate scim user: %w",
  // "duplicate: user with email %s belongs to another tenant", "duplicate:
  // user with email %s already exists".
  Result<scim::SCIMCreatedUser> SCIMCreateUser(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                               std::string_view email, std::string_view displayName,
                                               std::string_view role, std::string_view tokenRole) const override;
  // "scim user not found".
  Result<scim::SCIMUser> SCIMGetUser(const Context& ctx, const UUID& tenant, const UUID& user) const override;
  Result<scim::SCIMPage<scim::SCIMUser>> SCIMListUsers(const Context& ctx, const UUID& tenant,
                                                       const std::optional<std::string>& email, int64_t startIndex,
                                                       int64_t count) const override;
  // "scim user not found".
  Result<scim::SCIMPatchedUser> SCIMPatchUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                              std::optional<bool> active, std::string_view displayName,
                                              std::string_view tokenRole) const override;
  // "user not found".
  Result<scim::SCIMUser> SCIMDeleteUser(const Context& ctx, const UUID& tenant, const UUID& user,
                                        std::string_view tokenRole) const override;
  // "create scim group: %w".
  Result<scim::SCIMGroup> SCIMCreateGroup(const Context& ctx, const UUID& tenant, std::string_view externalID,
                                          std::string_view displayName, std::string_view role) const override;
  // "scim group not found".
  Result<scim::SCIMGroup> SCIMGetGroup(const Context& ctx, const UUID& tenant, const UUID& group) const override;
  Result<scim::SCIMPage<scim::SCIMGroup>> SCIMListGroups(const Context& ctx, const UUID& tenant,
                                                         const std::optional<scim::SCIMGroupFilter>& filter,
                                                         int64_t startIndex, int64_t count) const override;
  // "group not found".
  Result<scim::SCIMGroupChange> SCIMPatchGroupMembers(const Context& ctx, const UUID& tenant, const UUID& group,
                                                      const std::vector<UUID>& add, const std::vector<UUID>& remove,
                                                      std::string_view tokenRole) const override;
  // "group not found".
  Result<scim::SCIMGroupChange> SCIMDeleteGroup(const Context& ctx, const UUID& tenant, const UUID& group,
                                                std::string_view tokenRole) const override;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
