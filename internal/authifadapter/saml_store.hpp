// SAMLStore: the SAML identity-provider settings (`saml_configs`, one row
// per tenant), the accounts a verified SAML identity signs in as, and the
// assertions already used (`saml_assertion_ids`, shared by every console
// node). The contract every store keeps is in store.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/authifadapter/idp_store.hpp"
#include "internal/authifadapter/store.hpp"
#include "internal/authifadapter/user_store.hpp"

namespace pellomar::authifadapter {

inline constexpr Sentinel ErrSAMLConfigNotFound{"saml config not found", Code::NotFound};
inline constexpr Sentinel ErrSAMLAssertionUsed{"saml assertion already used", Code::AlreadyExists};

struct SAMLConfig {
  UUID ID;
  UUID TenantID;
  std::string EntityID;
  std::string SSOURL;
  std::string Certificate;
  std::string NameIDFormat;
  std::string SPEntityID;
  std::string GroupsAttribute;
  std::string DefaultRole;
  bool AutoProvision = false;
  TimePoint CreatedAt;
  bool LinkExisting = false;
};

struct SAMLConfigInput {
  UUID TenantID;
  std::string EntityID;
  std::string SSOURL;
  std::string Certificate;
  std::string NameIDFormat;
  std::string SPEntityID;
  std::string GroupsAttribute;
  std::string DefaultRole;
  bool AutoProvision = false;
  bool LinkExisting = false;
};

// The role the groups of a new user name (case-insensitive, also with an
// "s" appended), the first that names one deciding; groups naming the owner
// role are passed over. Else the default role when it is a role below
// owner; else "".
std::string resolveSAMLRole(const std::vector<std::string>& groups, std::string_view defaultRole);

class SAMLStore {
 public:
  explicit SAMLStore(pg::Pool pool) : pool_(std::move(pool)) {}

  Result<SAMLConfig> GetSAMLConfigByTenant(const Context& ctx, const UUID& tenant) const;
  Result<SAMLConfig> GetSAMLConfigByID(const Context& ctx, const UUID& id) const;
  // The configuration created first over all tenants.
  Result<SAMLConfig> GetFirstSAMLConfig(const Context& ctx) const;
  // Validates, then inserts or updates the tenant's row in one statement.
  // Errors "upsert saml config: ...".
  Result<SAMLConfig> UpsertSAMLConfig(const Context& ctx, const SAMLConfigInput& in) const;

  using samlAccount = IDPStore::ssoAccount;
  // The account and role a verified SAML identity signs in as, always
  // within the configuration's tenant: a known identity by its membership
  // there; else an unlinked account of that tenant with the (lower-cased)
  // address, when the configuration links existing accounts; else a new
  // account when provisioning is on and the groups or the default give a
  // role.
  Result<samlAccount> FindOrProvisionSAMLUser(const Context& ctx, const SAMLConfig& config, const UUID& tenant,
                                              std::string_view nameID, std::string_view email, std::string_view name,
                                              const std::vector<std::string>& groups) const;

  // Records the assertion of `issuer` with `id` as used until
  // `notOnOrAfter` plus the clock skew; a second use within that time is
  // refused ("saml: assertion %s already used", ErrSAMLAssertionUsed).
  // Expired records are swept first.
  Status UseSAMLAssertion(const Context& ctx, std::string_view issuer, std::string_view id,
                          TimePoint notOnOrAfter) const;

 private:
  mutable pg::Pool pool_;  // a handle; the pool itself is thread-safe
};

}  // namespace pellomar::authifadapter
