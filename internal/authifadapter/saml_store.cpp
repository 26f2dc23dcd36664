/*
 * Reads and writes the per-tenant SAML settings, turns a SAML identity into an account with a
 * role, and records used assertions so that a second use is refused. The three getters and the
 * upsert share one column list and one row reader, so they return the same shape. Sign-in takes
 * the settings row as input and tries the linked identity, then the address, then provisioning,
 * leaving the account rows to IDPStore and the membership role to UserStore. The object holds no
 * state but the pool handle; what must hold across nodes is decided by the database inside single
 * statements.
 */
#include "internal/authifadapter/saml_store.hpp"

#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::authifadapter {

namespace {

namespace text = platform::text;

// The order is a contract with scanSAMLConfig, which reads by position 0 to 11; a new column goes
// at the end here and there. The ids are cast to text because scanUUID reads text.
constexpr std::string_view kSAMLColumns =
    "id::text, tenant_id::text, entity_id, sso_url, certificate, name_id_format, sp_entity_id, groups_attribute, "
    "default_role, auto_provision, created_at, link_existing";

// The clock skew the service provider grants; a used assertion is kept as
// long as it could still be accepted.
constexpr int64_t kSkewSeconds = 300;

// The one reader of a saml_configs row.
Result<SAMLConfig> scanSAMLConfig(const pg::Rows& rows) {
  // The queries yield at most one row, so an empty result is the plain "no such configuration"
  // case and gets the sentinel that callers test for.
  if (rows.empty()) return ErrSAMLConfigNotFound;
  const pg::Row r = rows[0];
  SAMLConfig c;
  PLM_ASSIGN_OR_RETURN(c.ID, scanUUID(r, 0));
  PLM_ASSIGN_OR_RETURN(c.TenantID, scanUUID(r, 1));
  PLM_TRY(r.read(2, c.EntityID));
  PLM_TRY(r.read(3, c.SSOURL));
  PLM_TRY(r.read(4, c.Certificate));
  PLM_TRY(r.read(5, c.NameIDFormat));
  PLM_TRY(r.read(6, c.SPEntityID));
  PLM_TRY(r.read(7, c.GroupsAttribute));
  PLM_TRY(r.read(8, c.DefaultRole));
  PLM_TRY(r.read(9, c.AutoProvision));
  PLM_TRY(r.read(10, c.CreatedAt));
  PLM_TRY(r.read(11, c.LinkExisting));
  return c;
}

// Only ASCII white space counts as blank, so " \t" is refused as a required setting; the value
// itself is stored untrimmed.
bool blank(std::string_view s) { return text::trim_ascii_space(s).empty(); }

}  // namespace

// The order of the groups decides, not the rank of the roles: {"Viewers", "Admins"} gives
// "viewer". Group names are not trimmed, so " admin" names no role and the default is used.
std::string resolveSAMLRole(const std::vector<std::string>& groups, std::string_view defaultRole) {
  // Role names are ASCII, so ASCII lower-casing matches what full case
  // folding would.
  for (const auto& g : groups) {
    const std::string lower = text::ascii_lower(g);
    for (const auto& role : knownRoles()) {
      // With "Admins", lower is "admins", which equals "admin" plus "s" and so names the role
      // admin.
      if (lower != role && lower != role + "s") continue;
      // Membership in a group of that name must not make anyone an owner.
      if (role == "owner") break;
      return role;
    }
  }
  // The default is compared as written, without lower-casing: "Viewer" is no known role and gives
  // "", which the sign-in turns into ErrNoRoleMapping.
  if (defaultRole != "owner" && isKnownRole(defaultRole)) return std::string(defaultRole);
  return "";
}

Result<SAMLConfig> SAMLStore::GetSAMLConfigByTenant(const Context& ctx, const UUID& tenant) const {
  static const std::string sql = strf("SELECT %s FROM saml_configs WHERE tenant_id = $1", kSAMLColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, tenant.str()));
  return scanSAMLConfig(rows);
}

Result<SAMLConfig> SAMLStore::GetSAMLConfigByID(const Context& ctx, const UUID& id) const {
  static const std::string sql = strf("SELECT %s FROM saml_configs WHERE id = $1", kSAMLColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql, id));
  return scanSAMLConfig(rows);
}

Result<SAMLConfig> SAMLStore::GetFirstSAMLConfig(const Context& ctx) const {
  // The id breaks ties between rows created at the same instant, so the choice stays the same from
  // call to call.
  static const std::string sql = strf("SELECT %s FROM saml_configs ORDER BY created_at, id LIMIT 1", kSAMLColumns);
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx, sql));
  return scanSAMLConfig(rows);
}

// The checks run before any statement, so refused input leaves a stored row as it was. The
// returned configuration is the row as the database holds it, not an echo of the input.
Result<SAMLConfig> SAMLStore::UpsertSAMLConfig(const Context& ctx, const SAMLConfigInput& in) const {
  if (in.TenantID.is_nil()) return errorf("upsert saml config: tenant id is required");
  if (blank(in.EntityID)) return errorf("upsert saml config: entity_id is required");
  if (blank(in.SSOURL)) return errorf("upsert saml config: sso_url is required");
  if (blank(in.Certificate)) return errorf("upsert saml config: certificate is required");
  if (!isKnownRole(in.DefaultRole)) return errorf("upsert saml config: unknown default_role %q", in.DefaultRole);
  // Whoever signs in through the provider without groups must not become
  // an owner of the organisation.
  if (in.DefaultRole == "owner") return errorf("upsert saml config: default_role owner is not allowed");
  // This id is used only when the tenant has no row yet. On conflict the SET list names neither id
  // nor created_at, so both survive an update and RETURNING gives the old ones.
  PLM_ASSIGN_OR_RETURN(UUID id, UUID::random());
  static const std::string sql = strf(
      "INSERT INTO saml_configs (id, tenant_id, entity_id, sso_url, certificate, name_id_format, sp_entity_id, "
      "groups_attribute, default_role, auto_provision, link_existing) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
      "ON CONFLICT (tenant_id) DO UPDATE SET entity_id = EXCLUDED.entity_id, sso_url = EXCLUDED.sso_url, "
      "certificate = EXCLUDED.certificate, name_id_format = EXCLUDED.name_id_format, "
      "sp_entity_id = EXCLUDED.sp_entity_id, groups_attribute = EXCLUDED.groups_attribute, "
      "default_role = EXCLUDED.default_role, auto_provision = EXCLUDED.auto_provision, "
      "link_existing = EXCLUDED.link_existing RETURNING %s",
      kSAMLColumns);
  // An empty name_id_format or groups_attribute is replaced by its default before it is stored,
  // also on update; an empty sp_entity_id is stored as it is.
  auto rows = pool_.query(
      ctx, sql, id.str(), in.TenantID.str(), in.EntityID, in.SSOURL, in.Certificate,
      in.NameIDFormat.empty() ? std::string("urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress") : in.NameIDFormat,
      in.SPEntityID, in.GroupsAttribute.empty() ? std::string("memberOf") : in.GroupsAttribute, in.DefaultRole,
      in.AutoProvision, in.LinkExisting);
  if (!rows.ok()) return errorf("upsert saml config: %w", rows.error());
  auto c = scanSAMLConfig(*rows);
  if (!c.ok()) return errorf("upsert saml config: %w", c.error());
  return c;
}

Result<SAMLStore::samlAccount> SAMLStore::FindOrProvisionSAMLUser(const Context& ctx, const SAMLConfig& config,
                                                                  const UUID& tenant, std::string_view nameID,
                                                                  std::string_view email, std::string_view name,
                                                                  const std::vector<std::string>& groups) const {
  // Without a NameID and an address there is no key to search by, so the sign-in ends before any
  // query.
  if (nameID.empty() && email.empty()) return ErrAccountNotProvisioned;
  const IDPStore accounts(pool_);
  const std::string issuer = "saml:" + config.EntityID;
  // Known accounts get their role from the membership in this tenant, never from the groups sent
  // along; without such a role the sign-in is refused.
  auto roleIn = [&](const User& u) -> Result<std::string> {
    auto role = UserStore(pool_).GetMembershipRole(ctx, u.ID, tenant);
    if (!role.ok()) return Error(ErrAccountNotProvisioned);
    return role;
  };

  if (!nameID.empty()) {
    // The linked identity comes before the address, so a user whose address changed at the
    // provider still reaches the same account. An error here ends the sign-in and does not fall
    // through to the address.
    PLM_ASSIGN_OR_RETURN(auto known, accounts.FindKnownIdentity(ctx, issuer, nameID, tenant));
    if (known) return std::move(*known);
  }

  // The password sign-in and the setup tool keep addresses case-folded.
  const std::string key = text::fold_case(email.empty() ? nameID : email);
  auto byEmail = accounts.GetUserByEmail(ctx, key);
  if (byEmail.ok()) {
    // Only an unlinked (or SCIM-provisioned) active account of this
    // organisation is taken over, and only where the configuration says the
    // provider may do so.
    if (!bindableByEmail(*byEmail, tenant)) return ErrEmailAlreadyBound;
    // This comes after the binding check, so an account bound elsewhere reports
    // ErrEmailAlreadyBound even when linking is off. An empty NameID cannot be linked, as it would
    // leave no subject to find the account by next time.
    if (!byEmail->IsActive || !config.LinkExisting || nameID.empty()) return ErrAccountNotProvisioned;
    // The role is read before the link is written, so an account without a membership here is
    // refused unchanged.
    PLM_ASSIGN_OR_RETURN(std::string role, roleIn(*byEmail));
    PLM_TRY(accounts.LinkUserIDP(ctx, byEmail->ID, issuer, nameID));
    // byEmail was loaded before the link was written, so the new identity is copied into it for
    // the caller.
    byEmail->IDPIssuer = issuer;
    byEmail->IDPSubject = std::string(nameID);
    return samlAccount{std::move(*byEmail), std::move(role)};
  }
  // Only "not found" may lead on to provisioning; after a failed lookup it is not known whether
  // the account exists.
  if (!is(byEmail.error(), ErrUserNotFound)) return byEmail.error();

  if (!config.AutoProvision) return ErrAccountNotProvisioned;
  std::string role = resolveSAMLRole(groups, config.DefaultRole);
  if (role.empty()) return ErrNoRoleMapping;
  const std::string display = !name.empty() ? std::string(name) : !email.empty() ? key : std::string(nameID);
  PLM_ASSIGN_OR_RETURN(User u, accounts.ProvisionOIDCUser(ctx, tenant, key, display, nameID, issuer, role));
  return samlAccount{std::move(u), std::move(role)};
}

Status SAMLStore::UseSAMLAssertion(const Context& ctx, std::string_view issuer, std::string_view id,
                                   TimePoint notOnOrAfter) const {
  // At most 1000 expired records go per call, which bounds the work a single sign-in does. What is
  // left over does no harm, since the insert below takes over an expired record.
  PLM_TRY(pool_.exec_params(ctx,
                            "DELETE FROM saml_assertion_ids WHERE id_hash IN (SELECT id_hash FROM saml_assertion_ids "
                            "WHERE expires_at < now() LIMIT 1000)"));
  // The issuer's length keeps "ab"+"c" apart from "a"+"bc".
  const std::string hash =
      platform::crypto::sha256_hex(strf("%d:%s", static_cast<int64_t>(issuer.size()), issuer) + std::string(id));
  // One statement both tests and records, so of two nodes presenting the same assertion only one
  // gets a row back. A new hash is inserted, an expired one is renewed, and a live one fails the
  // WHERE and returns nothing. The stored expiry already includes the skew, so now() is compared
  // with it directly.
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx,
                                              "INSERT INTO saml_assertion_ids AS s (id_hash, expires_at) "
                                              "VALUES ($1, $2::timestamptz + make_interval(secs => $3)) "
                                              "ON CONFLICT (id_hash) DO UPDATE SET expires_at = EXCLUDED.expires_at "
                                              "WHERE s.expires_at < now() RETURNING id_hash",
                                              hash, notOnOrAfter, kSkewSeconds));
  if (rows.empty()) return Error(strf("saml: assertion %s already used", id), ErrSAMLAssertionUsed);
  return Status();
}

}  // namespace pellomar::authifadapter
