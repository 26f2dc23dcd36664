// IDPStore: the OpenID Connect identity-provider settings (`idp_configs`,
// one row per tenant), their group role mappings, and the accounts that
// identity providers sign in: found by identity, linked by e-mail, or
// provisioned. The contract every store keeps is in store.hpp.
//
// The client secret is stored sealed by the secret box, bound to the
// configuration's tenant; the getters hand out the sealed text, and
// OpenClientSecret gives the clear one to the token requests alone.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/oidc/oidc.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/authifadapter/user_store.hpp"

namespace pellomar::auth {
class SecretBox;
}

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrIDPConfigNotFound{"idp config not found", Code::NotFound};
inline constexpr Sentinel ErrGroupRoleMappingNotFound{"group role mapping not found", Code::NotFound};
// A mapping to the owner role, saved or deleted by someone who is no owner.
inline constexpr Sentinel ErrOwnerMappingRefused{"only an owner maps groups to the owner role", Code::PermissionDenied};

// The outcomes of FindOrProvisionOIDCUser that refuse the sign-in.
inline constexpr Sentinel ErrAccountNotProvisioned{"account not provisioned for SSO", Code::PermissionDenied};
inline constexpr Sentinel ErrNoRoleMapping{"no role mapping for your groups", Code::PermissionDenied};
inline constexpr Sentinel ErrEmailAlreadyBound{"email already bound to a different identity", Code::PermissionDenied};

struct IDPConfig {
  UUID ID;
  UUID TenantID;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // sealed; empty when none was ever entered
  std::vector<std::string> Scopes;
  std::string GroupsClaim;
  std::string DefaultRole;
  bool AutoProvision = false;
  TimePoint CreatedAt;
};

struct IDPConfigInput {
  UUID TenantID;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;  // clear; empty keeps the stored one
  std::vector<std::string> Scopes;
  std::string GroupsClaim;
  std::string DefaultRole;
  bool AutoProvision = false;
};

struct GroupRoleMapping {
  UUID ID;
  UUID IDPConfigID;
  std::string GroupName;
  std::string Role;
};

using GroupRoleMap = std::map<std::string, std::string, std::less<>>;

// The issuer that SCIM records on the accounts it provisions; their subject
// is the client's external id, not an identity any provider signs in with.
inline constexpr std::string_view kSCIMIssuer = "scim";

// Whether a sign-in of `tenant`'s identity provider may take up `u`, found
// by its e-mail address, and bind it to the identity signing in: an account
// of that tenant that no provider identity holds yet, either unbound or
// bound only to SCIM's placeholder. The protocol's own conditions (a
// verified address, linking switched on) come on top.
bool bindableByEmail(const User& u, const UUID& tenant);

// The scopes of a text, split at runs of white space.
std::vector<std::string> splitScopes(std::string_view text);

// The five role names, highest first.
const std::vector<std::string>& knownRoles();
bool isKnownRole(std::string_view role);

class IDPStore {
 public:
  explicit IDPStore(pg::Pool pool) : pool_(std::move(pool)) {}

  Result<IDPConfig> GetIDPConfigByTenant(const Context& ctx, const UUID& tenant) const;
  Result<IDPConfig> GetIDPConfigByID(const Context& ctx, const UUID& id) const;
  // The configuration created first over all tenants.
  Result<IDPConfig> GetFirstIDPConfig(const Context& ctx) const;
  // Validates, seals a given secret with `box`, then inserts or updates the
  // tenant's row in one statement. Errors "upsert idp config: ...".
  Result<IDPConfig> UpsertIDPConfig(const Context& ctx, const IDPConfigInput& in, const auth::SecretBox& box) const;
  // The stored secret in the clear, "" for none. A value from before
  // secrets were sealed is returned as stored.
  static Result<std::string> OpenClientSecret(const IDPConfig& c, const auth::SecretBox& box);

  Result<std::vector<GroupRoleMapping>> ListGroupRoleMappings(const Context& ctx, const UUID& config) const;
  Result<GroupRoleMap> GetGroupRoleMappings(const Context& ctx, const UUID& config) const;
  // `by_owner` false refuses the owner role (ErrOwnerMappingRefused), as
  // a new mapping and as the one replaced.
  Result<GroupRoleMapping> UpsertGroupRoleMapping(const Context& ctx, const UUID& config, std::string_view group,
                                                  std::string_view role, bool by_owner) const;
  // ErrGroupRoleMappingNotFound when no row of that configuration has the
  // id; `by_owner` false leaves an owner mapping (ErrOwnerMappingRefused).
  Status DeleteGroupRoleMapping(const Context& ctx, const UUID& config, const UUID& mapping, bool by_owner) const;

  // --- Accounts of identity-provider sign-ins ---

  Result<User> GetUserByIDPIdentity(const Context& ctx, std::string_view issuer, std::string_view subject) const;
  // Exact match over all tenants.
  Result<User> GetUserByEmail(const Context& ctx, std::string_view email) const;
  Status LinkUserIDP(const Context& ctx, const UUID& user, std::string_view issuer, std::string_view subject) const;
  // An existing membership of the user in the tenant stays as it is.
  Status EnsureMembership(const Context& ctx, const UUID& user, const UUID& tenant, std::string_view role) const;
  // One transaction: the user (no password) and its membership.
  Result<User> ProvisionOIDCUser(const Context& ctx, const UUID& tenant, std::string_view email,
                                 std::string_view displayName, std::string_view subject, std::string_view issuer,
                                 std::string_view role) const;

  // The account and role an identity-provider sign-in signs in as.
  struct ssoAccount {
    User user;
    std::string role;
  };
  using oidcAccount = ssoAccount;
  // A known identity of `issuer` signs in by its membership in `tenant`;
  // nothing of the provider's answer is applied to it. None when the
  // identity is unknown; ErrAccountNotProvisioned when its account is
  // inactive or no member of the tenant.
  Result<std::optional<ssoAccount>> FindKnownIdentity(const Context& ctx, std::string_view issuer,
                                                      std::string_view subject, const UUID& tenant) const;
  // The account and role a verified identity signs in as, always within the
  // configuration's tenant: a known identity by its membership there; an
  // unknown one, when provisioning is on and its groups give a role, by a
  // verified e-mail of an unlinked account of that tenant, else as a new
  // account. E-mail addresses are compared case-folded.
  Result<oidcAccount> FindOrProvisionOIDCUser(const Context& ctx, const IDPConfig& config,
                                              const auth::oidc::Claims& claims) const;

 private:
  Result<IDPConfig> readOne(const Context& ctx, const std::string& sql, const std::string& arg) const;
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

// SSOPendingStore: `sso_pending`, the sign-ins that went to an identity
// provider and have not returned, shared by every console node.
class SSOPendingStore {
 public:
  explicit SSOPendingStore(pg::Pool pool) : pool_(std::move(pool)) {}

  struct entry {
    UUID configID;
    std::string secret;
  };
  // Keeps the entry under the SHA-256 of `key` for `ttl` (an entry of the
  // same key is replaced); first removes up to 1,000 expired rows.
  Status put(const Context& ctx, std::string_view kind, std::string_view key, const entry& e,
             std::chrono::seconds ttl = std::chrono::seconds(600)) const;
  // Removes and returns the entry when it is not expired; a key is taken
  // once over all nodes. nullopt when absent or expired.
  Result<std::optional<entry>> take(const Context& ctx, std::string_view kind, std::string_view key) const;

 private:
  mutable pg::Pool pool_;
};

}  // namespace pellomar::authifadapter
