/*
 * Stores the identity provider settings of each tenant, maps provider groups to roles, and turns
 * the claims of a provider sign-in into a local account. FindOrProvisionOIDCUser ties these
 * together: it looks for a linked identity first, then for an account with the same address that
 * may be linked, and creates a user last. Rows are read by column position, so the column lists
 * and their scan functions must change together. SSOPendingStore keeps the short-lived state of a
 * sign-in under way, which can be taken once.
 */
#include "internal/authifadapter/idp_store.hpp"

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/store_support.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/pg/tx.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::authifadapter {

namespace {

namespace text = platform::text;

// The order is a contract with scanIDPConfig, which reads by index: a column added in the middle
// shifts all that follow. The ids are cast to text for scanUUID.
constexpr std::string_view kIDPColumns =
    "id::text, tenant_id::text, issuer, client_id, client_secret, scopes, groups_claim, default_role, "
    "auto_provision, created_at";

// Read by position in scanUser. The COALESCE calls turn a missing identity into empty strings,
// which is what bindableByEmail tests for.
constexpr std::string_view kUserColumns =
    "id::text, tenant_id::text, email, display_name, is_active, COALESCE(idp_subject, ''), COALESCE(idp_issuer, '')";

// The one reader of an idp_configs row.
Result<IDPConfig> scanIDPConfig(const pg::Rows& rows) {
  // No row becomes the not-found error here, so the lookups need no check of their own.
  if (rows.empty()) return ErrIDPConfigNotFound;
  const pg::Row r = rows[0];
  IDPConfig c;
  std::string scopes;
  PLM_ASSIGN_OR_RETURN(c.ID, scanUUID(r, 0));
  PLM_ASSIGN_OR_RETURN(c.TenantID, scanUUID(r, 1));
  PLM_TRY(r.read(2, c.Issuer));
  PLM_TRY(r.read(3, c.ClientID));
  PLM_TRY(r.read(4, c.ClientSecret));
  PLM_TRY(r.read(5, scopes));
  PLM_TRY(r.read(6, c.GroupsClaim));
  PLM_TRY(r.read(7, c.DefaultRole));
  PLM_TRY(r.read(8, c.AutoProvision));
  PLM_TRY(r.read(9, c.CreatedAt));
  c.Scopes = splitScopes(scopes);
  return c;
}

// A missing user is returned as plain ErrUserNotFound, which callers test for; a row that cannot
// be read is wrapped as a scan error.
Result<User> scanUser(const pg::Rows& rows) {
  if (rows.empty()) return ErrUserNotFound;
  const pg::Row r = rows[0];
  User u;
  // Collects the early returns of the macros in one Status, so that the wrapping below is written
  // once for all seven columns.
  auto read = [&]() -> Status {
    PLM_ASSIGN_OR_RETURN(u.ID, scanUUID(r, 0));
    PLM_ASSIGN_OR_RETURN(u.TenantID, scanUUID(r, 1));
    PLM_TRY(r.read(2, u.Email));
    PLM_TRY(r.read(3, u.DisplayName));
    PLM_TRY(r.read(4, u.IsActive));
    PLM_TRY(r.read(5, u.IDPSubject));
    PLM_TRY(r.read(6, u.IDPIssuer));
    return Status();
  };
  if (auto st = read(); !st.ok()) return errorf("scan user: %w", st.error());
  return u;
}

// The columns id, idp_config_id, group_name, role of a mapping row.
Status readMapping(const pg::Row& r, GroupRoleMapping& m) {
  PLM_ASSIGN_OR_RETURN(m.ID, scanUUID(r, 0));
  PLM_ASSIGN_OR_RETURN(m.IDPConfigID, scanUUID(r, 1));
  PLM_TRY(r.read(2, m.GroupName));
  PLM_TRY(r.read(3, m.Role));
  return Status();
}

// Names the column and tenant a sealed secret belongs to. UpsertIDPConfig seals and
// OpenClientSecret opens with this string, so a change to its form would separate new code from
// secrets already stored.
std::string idpSecretContext(const UUID& tenant) { return "idp_configs.client_secret:" + tenant.str(); }

}  // namespace

// Turns the stored scope text back into a list; runs of spaces give no empty entries. The words
// are views into `s`, so they are copied into strings before returning.
std::vector<std::string> splitScopes(std::string_view s) {
  const std::vector<std::string_view> words = platform::text::split_ascii_space(s);
  return std::vector<std::string>(words.begin(), words.end());
}

// The list is built once and lives until the program ends, so the reference stays valid.
// isKnownRole does not consult it, so a new role has to be added both here and in rolePrecedence.
const std::vector<std::string>& knownRoles() {
  static const std::vector<std::string> roles = {"owner", "admin", "operator", "auditor", "viewer"};
  return roles;
}

// A precedence of zero or less marks a role as unknown.
bool isKnownRole(std::string_view role) { return auth::oidc::rolePrecedence(role) > 0; }

// An empty `arg` means the statement has no parameter, as in GetFirstIDPConfig; the lookups by
// tenant and by id pass the text of a UUID.
Result<IDPConfig> IDPStore::readOne(const Context& ctx, const std::string& sql, const std::string& arg) const {
  PLM_ASSIGN_OR_RETURN(auto rows, arg.empty() ? pool_.query(ctx, sql) : pool_.query(ctx, sql, arg));
  return scanIDPConfig(rows);
}

Result<IDPConfig> IDPStore::GetIDPConfigByTenant(const Context& ctx, const UUID& tenant) const {
  static const std::string sql = strf("SELECT %s FROM idp_configs WHERE tenant_id = $1", kIDPColumns);
  return readOne(ctx, sql, tenant.str());
}

Result<IDPConfig> IDPStore::GetIDPConfigByID(const Context& ctx, const UUID& id) const {
  static const std::string sql = strf("SELECT %s FROM idp_configs WHERE id = $1", kIDPColumns);
  return readOne(ctx, sql, id.str());
}

// Takes the oldest configuration across all tenants. The id breaks ties between equal creation
// times, so repeated calls choose the same row.
Result<IDPConfig> IDPStore::GetFirstIDPConfig(const Context& ctx) const {
  static const std::string sql = strf("SELECT %s FROM idp_configs ORDER BY created_at, id LIMIT 1", kIDPColumns);
  return readOne(ctx, sql, "");
}

// Creates or replaces the one configuration of a tenant. All checks run before anything is sealed
// or written, so refused input leaves the stored row as it was.
Result<IDPConfig> IDPStore::UpsertIDPConfig(const Context& ctx, const IDPConfigInput& in,
                                            const auth::SecretBox& box) const {
  if (in.TenantID.is_nil()) return errorf("upsert idp config: tenant id is required");
  if (text::trim_ascii_space(in.Issuer).empty()) return errorf("upsert idp config: issuer is required");
  if (!auth::oidc::secureIssuerURL(text::trim_ascii_space(in.Issuer))) {
    return errorf("upsert idp config: issuer must use https");
  }
  if (text::trim_ascii_space(in.ClientID).empty()) return errorf("upsert idp config: client_id is required");
  if (!isKnownRole(in.DefaultRole)) return errorf("upsert idp config: unknown default_role %q", in.DefaultRole);
  // Whoever signs in through the provider without groups must not become
  // an owner of the organisation.
  if (in.DefaultRole == "owner") return errorf("upsert idp config: default_role owner is not allowed");
  // Joins the scopes with single spaces, the form splitScopes reads back. With none given the
  // stored text is "openid profile email".
  std::string scopes;
  for (const auto& s : in.Scopes.empty() ? std::vector<std::string>{"openid", "profile", "email"} : in.Scopes) {
    scopes += (scopes.empty() ? "" : " ") + s;
  }
  const std::string groups = in.GroupsClaim.empty() ? "groups" : in.GroupsClaim;
  std::string sealed;
  // An empty secret is not sealed but passed on empty, which the statement below takes as "keep
  // the stored one". Settings can thus be edited without entering the secret again, but it cannot
  // be cleared this way.
  if (!in.ClientSecret.empty()) {
    auto s = box.Seal(in.ClientSecret, idpSecretContext(in.TenantID));
    if (!s.ok()) return errorf("upsert idp config: %w", s.error());
    sealed = std::move(*s);
  }
  // Used when the tenant has no configuration yet. On a conflict the row keeps its old id, so
  // group mappings that refer to it still match, and RETURNING yields that old id.
  PLM_ASSIGN_OR_RETURN(UUID id, UUID::random());
  static const std::string sql = strf(
      "INSERT INTO idp_configs (id, tenant_id, issuer, client_id, client_secret, scopes, groups_claim, default_role, "
      "auto_provision) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
      "ON CONFLICT (tenant_id) DO UPDATE SET issuer = EXCLUDED.issuer, client_id = EXCLUDED.client_id, "
      "client_secret = CASE WHEN EXCLUDED.client_secret = '' THEN idp_configs.client_secret "
      "ELSE EXCLUDED.client_secret END, scopes = EXCLUDED.scopes, groups_claim = EXCLUDED.groups_claim, "
      "default_role = EXCLUDED.default_role, auto_provision = EXCLUDED.auto_provision RETURNING %s",
      kIDPColumns);
  auto rows = pool_.query(ctx, sql, id.str(), in.TenantID.str(), in.Issuer, in.ClientID, sealed, scopes, groups,
                          in.DefaultRole, in.AutoProvision);
  if (!rows.ok()) return errorf("upsert idp config: %w", rows.error());
  // The result is scanned from the returned row, so ClientSecret holds the stored form, including
  // a secret that was kept; OpenClientSecret gives the usable value.
  auto c = scanIDPConfig(*rows);
  if (!c.ok()) return errorf("upsert idp config: %w", c.error());
  return c;
}

// A value that is empty or does not look sealed is returned as it stands; anything else is opened
// with the context of the tenant in `c`, which must therefore be filled in.
Result<std::string> IDPStore::OpenClientSecret(const IDPConfig& c, const auth::SecretBox& box) {
  if (c.ClientSecret.empty() || !auth::SecretBox::LooksSealed(c.ClientSecret)) return c.ClientSecret;
  return box.Open(c.ClientSecret, idpSecretContext(c.TenantID));
}

// Sorted by group name so that the listing is stable; a single unreadable row fails the whole
// call.
Result<std::vector<GroupRoleMapping>> IDPStore::ListGroupRoleMappings(const Context& ctx, const UUID& config) const {
  auto rows = pool_.query(ctx,
                          "SELECT id::text, idp_config_id::text, group_name, role FROM group_role_mappings "
                          "WHERE idp_config_id = $1 ORDER BY group_name",
                          config.str());
  if (!rows.ok()) return errorf("list group role mappings: %w", rows.error());
  std::vector<GroupRoleMapping> out;
  for (int i = 0; i < rows->size(); ++i) {
    const pg::Row r = (*rows)[i];
    GroupRoleMapping m;
    if (auto st = readMapping(r, m); !st.ok()) return errorf("scan group role mapping: %w", st.error());
    out.push_back(std::move(m));
  }
  return out;
}

// The same mappings as a lookup table from group to role, for ResolveRole. Group names are unique
// within a configuration, as the upsert's conflict target requires, so no entry overwrites
// another.
Result<GroupRoleMap> IDPStore::GetGroupRoleMappings(const Context& ctx, const UUID& config) const {
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx,
                                              "SELECT group_name, role FROM group_role_mappings "
                                              "WHERE idp_config_id = $1",
                                              config.str()));
  GroupRoleMap out;
  for (int i = 0; i < rows.size(); ++i) {
    PLM_ASSIGN_OR_RETURN(std::string g, rows.get<std::string>(i, 0));
    PLM_ASSIGN_OR_RETURN(out[g], rows.get<std::string>(i, 1));
  }
  return out;
}

// Adds a mapping or changes the role of an existing one. Owner mappings are guarded twice: the
// early check covers the role being set, and the WHERE clause covers the role already stored.
Result<GroupRoleMapping> IDPStore::UpsertGroupRoleMapping(const Context& ctx, const UUID& config,
                                                          std::string_view group, std::string_view role,
                                                          bool by_owner) const {
  if (text::trim_ascii_space(group).empty()) return errorf("upsert group role mapping: group name is required");
  if (!isKnownRole(role)) return errorf("upsert group role mapping: unknown role %q", role);
  if (!by_owner && role == "owner") return ErrOwnerMappingRefused;
  PLM_ASSIGN_OR_RETURN(UUID id, UUID::random());
  // A non-owner may not demote an owner mapping either: the update then
  // touches no row, which tells the refusal from success.
  auto rows = pool_.query(ctx,
                          "INSERT INTO group_role_mappings AS m (id, idp_config_id, group_name, role) "
                          "VALUES ($1, $2, $3, $4) ON CONFLICT (idp_config_id, group_name) "
                          "DO UPDATE SET role = EXCLUDED.role WHERE $5 OR m.role <> 'owner' "
                          "RETURNING id::text, idp_config_id::text, group_name, role",
                          id.str(), config.str(), group, role, by_owner);
  if (!rows.ok()) return errorf("upsert group role mapping: %w", rows.error());
  // If "ops" maps to owner and a non-owner sends viewer, the insert conflicts, $5 is false and the
  // stored role is owner, so no row comes back. Testing this inside the statement leaves no gap
  // between check and update.
  if (rows->empty()) return ErrOwnerMappingRefused;
  const pg::Row r = (*rows)[0];
  GroupRoleMapping m;
  if (auto st = readMapping(r, m); !st.ok()) return errorf("upsert group role mapping: %w", st.error());
  return m;
}

// Deletes and explains the outcome in one statement. `target` finds the mapping within this
// configuration, and `gone` removes it if the caller may do so.
Status IDPStore::DeleteGroupRoleMapping(const Context& ctx, const UUID& config, const UUID& mapping,
                                        bool by_owner) const {
  auto rows = pool_.query(ctx,
                          "WITH target AS (SELECT id, role FROM group_role_mappings "
                          "WHERE id = $1 AND idp_config_id = $2), "
                          "gone AS (DELETE FROM group_role_mappings m USING target "
                          "WHERE m.id = target.id AND ($3 OR target.role <> 'owner') RETURNING m.id) "
                          "SELECT (SELECT count(*) FROM target), (SELECT count(*) FROM gone)",
                          mapping.str(), config.str(), by_owner);
  if (!rows.ok()) return errorf("delete group role mapping: %w", rows.error());
  // The outer SELECT has no FROM, so there is exactly one row to read. Counts of 0 and 0 mean no
  // such mapping, 1 and 0 an owner mapping the caller may not remove, 1 and 1 a deletion.
  PLM_ASSIGN_OR_RETURN(int64_t found, rows->get<int64_t>(0, 0));
  PLM_ASSIGN_OR_RETURN(int64_t deleted, rows->get<int64_t>(0, 1));
  if (found == 0) return ErrGroupRoleMappingNotFound;
  if (deleted == 0) return ErrOwnerMappingRefused;
  return Status();
}

// Issuer and subject are matched together because a subject is unique only within its issuer.
Result<User> IDPStore::GetUserByIDPIdentity(const Context& ctx, std::string_view issuer,
                                            std::string_view subject) const {
  static const std::string sql = strf("SELECT %s FROM users WHERE idp_issuer = $1 AND idp_subject = $2", kUserColumns);
  auto rows = pool_.query(ctx, sql, issuer, subject);
  if (!rows.ok()) return errorf("scan user: %w", rows.error());
  return scanUser(*rows);
}

// Compares the address exactly, with no folding here; FindOrProvisionOIDCUser passes one already
// folded. The search is not limited to a tenant, so callers must check TenantID.
Result<User> IDPStore::GetUserByEmail(const Context& ctx, std::string_view email) const {
  static const std::string sql = strf("SELECT %s FROM users WHERE email = $1", kUserColumns);
  auto rows = pool_.query(ctx, sql, email);
  if (!rows.ok()) return errorf("scan user: %w", rows.error());
  return scanUser(*rows);
}

// Decides whether an account found by address may be linked to a provider identity. An account of
// another tenant, or one already linked to an issuer other than SCIM, may not, as linking would
// replace its identity.
bool bindableByEmail(const User& u, const UUID& tenant) {
  if (u.TenantID != tenant) return false;
  return u.IDPSubject.empty() || u.IDPIssuer == kSCIMIssuer;
}

// Overwrites whatever identity the user had, so the caller must have asked bindableByEmail first.
// An update that touches no row means the user does not exist.
Status IDPStore::LinkUserIDP(const Context& ctx, const UUID& user, std::string_view issuer,
                             std::string_view subject) const {
  auto n = pool_.exec_params(ctx, "UPDATE users SET idp_issuer = $2, idp_subject = $3 WHERE id = $1", user.str(),
                             issuer, subject);
  if (!n.ok()) return errorf("link user idp: %w", n.error());
  if (*n == 0) return errorf("link user idp: %w", Error(ErrUserNotFound));
  return Status();
}

// An existing membership keeps its role: `role` is written only when the user has no membership in
// this tenant yet.
Status IDPStore::EnsureMembership(const Context& ctx, const UUID& user, const UUID& tenant,
                                  std::string_view role) const {
  auto n = pool_.exec_params(ctx,
                             "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3) "
                             "ON CONFLICT (user_id, tenant_id) DO NOTHING",
                             user.str(), tenant.str(), role);
  if (!n.ok()) return errorf("ensure membership: %w", n.error());
  return Status();
}

// Writes the user and its membership in one transaction, since a user without a membership would
// be turned away by FindKnownIdentity at the next sign-in. Each early return comes before the
// commit, so neither row is kept on failure.
Result<User> IDPStore::ProvisionOIDCUser(const Context& ctx, const UUID& tenant, std::string_view email,
                                         std::string_view displayName, std::string_view subject,
                                         std::string_view issuer, std::string_view role) const {
  if (email.empty()) return errorf("provision oidc user: email is required");
  if (subject.empty() || issuer.empty()) return errorf("provision oidc user: idp identity is required");
  PLM_ASSIGN_OR_RETURN(UUID id, UUID::random());
  auto conn = pool_.acquire(ctx);
  if (!conn.ok()) return errorf("begin provision user: %w", conn.error());
  auto tx = pg::Tx::begin(**conn, ctx);
  if (!tx.ok()) return errorf("begin provision user: %w", tx.error());
  auto ins = tx->conn().exec_params(ctx,
                                    "INSERT INTO users (id, tenant_id, email, display_name, is_active, idp_subject, "
                                    "idp_issuer) VALUES ($1, $2, $3, $4, true, $5, $6)",
                                    id.str(), tenant.str(), email, displayName, subject, issuer);
  // A unique violation becomes ErrUserExists, for instance when two first sign-ins of one person
  // run at once and both found no account.
  if (!ins.ok()) return errorf("insert oidc user: %w", uniqueViolationAs(ins.error(), ErrUserExists));
  auto mem = tx->conn().exec_params(ctx, "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, $3)",
                                    id.str(), tenant.str(), role);
  if (!mem.ok()) return errorf("insert membership: %w", mem.error());
  if (auto st = tx->commit(ctx); !st.ok()) return errorf("commit provision user: %w", st.error());
  // Built from the arguments and not read back, so it has to mirror the insert above, including
  // the active flag.
  User u;
  u.ID = id;
  u.TenantID = tenant;
  u.Email = std::string(email);
  u.DisplayName = std::string(displayName);
  u.IsActive = true;
  u.IDPSubject = std::string(subject);
  u.IDPIssuer = std::string(issuer);
  return u;
}

// Has three outcomes: an account with its role, an empty optional when the identity is unknown and
// the caller may go on, or an error that ends the sign-in.
Result<std::optional<IDPStore::ssoAccount>> IDPStore::FindKnownIdentity(const Context& ctx, std::string_view issuer,
                                                                        std::string_view subject,
                                                                        const UUID& tenant) const {
  auto known = GetUserByIDPIdentity(ctx, issuer, subject);
  if (!known.ok()) {
    if (is(known.error(), ErrUserNotFound)) return std::optional<ssoAccount>();
    return known.error();
  }
  // A disabled account must stop here with an error. An empty result would send the caller on to
  // linking or provisioning.
  if (!known->IsActive) return ErrAccountNotProvisioned;
  // The role comes from the stored membership, not from the claims, so a later change of groups at
  // the provider does not alter a known user's role here.
  auto role = UserStore(pool_).GetMembershipRole(ctx, known->ID, tenant);
  if (!role.ok()) {
    if (is(role.error(), ErrMembershipNotFound)) return ErrAccountNotProvisioned;
    return role.error();
  }
  return std::optional<ssoAccount>(ssoAccount{std::move(*known), std::move(*role)});
}

// The order matters: a known identity wins over an address match, and the role is settled before
// any row is written, so a sign-in without a role leaves nothing behind.
Result<IDPStore::oidcAccount> IDPStore::FindOrProvisionOIDCUser(const Context& ctx, const IDPConfig& config,
                                                                const auth::oidc::Claims& claims) const {
  if (claims.Subject.empty()) return ErrAccountNotProvisioned;
  const UUID& tenant = config.TenantID;
  PLM_ASSIGN_OR_RETURN(auto known, FindKnownIdentity(ctx, config.Issuer, claims.Subject, tenant));
  if (known) return std::move(*known);
  // Covers linking by address as well as creation: with it off, only identities linked earlier can
  // sign in.
  if (!config.AutoProvision) return ErrAccountNotProvisioned;

  PLM_ASSIGN_OR_RETURN(GroupRoleMap mappings, GetGroupRoleMappings(ctx, config.ID));
  // The default role goes in along with the mappings; if no role results, the sign-in ends with
  // ErrNoRoleMapping.
  auto role = auth::oidc::ResolveRole(claims.Groups, mappings, config.DefaultRole);
  if (!role) return ErrNoRoleMapping;

  // The password sign-in and the setup tool keep addresses case-folded.
  const std::string email = text::fold_case(claims.Email);
  // With no address the lookup is skipped, and ProvisionOIDCUser below then refuses the sign-in
  // because it requires one.
  if (!email.empty()) {
    auto byEmail = GetUserByEmail(ctx, email);
    if (byEmail.ok()) {
      // Only an unlinked (or SCIM-provisioned) active account of this
      // organisation, whose address the provider has verified, is taken over.
      if (!bindableByEmail(*byEmail, tenant)) return ErrEmailAlreadyBound;
      if (!byEmail->IsActive) return ErrAccountNotProvisioned;
      if (!claims.EmailVerified) return ErrEmailAlreadyBound;
      PLM_TRY(LinkUserIDP(ctx, byEmail->ID, config.Issuer, claims.Subject));
      PLM_TRY(EnsureMembership(ctx, byEmail->ID, tenant, *role));
      // The row was read before the link was written, so the copy handed back is brought up to
      // date by hand.
      byEmail->IDPIssuer = config.Issuer;
      byEmail->IDPSubject = claims.Subject;
      return oidcAccount{std::move(*byEmail), *role};
    }
    // Only "not found" may lead on to creating a user; a failed lookup says nothing about whether
    // the account exists.
    if (!is(byEmail.error(), ErrUserNotFound)) return byEmail.error();
  }
  // Falls back from name to preferred username to address. All three are existing strings, so the
  // reference binds without a copy.
  const std::string& display = !claims.Name.empty()                ? claims.Name
                               : !claims.PreferredUsername.empty() ? claims.PreferredUsername
                                                                   : email;
  PLM_ASSIGN_OR_RETURN(User u, ProvisionOIDCUser(ctx, tenant, email, display, claims.Subject, config.Issuer, *role));
  return oidcAccount{std::move(u), *role};
}

Status SSOPendingStore::put(const Context& ctx, std::string_view kind, std::string_view key, const entry& e,
                            std::chrono::seconds ttl) const {
  // Sign-ins whose return never comes are swept here, a bounded batch at a
  // time, so the table stays small without a worker of its own.
  PLM_TRY(pool_.exec_params(ctx,
                            "DELETE FROM sso_pending WHERE key_hash IN (SELECT key_hash FROM sso_pending "
                            "WHERE expires_at < now() LIMIT 1000)"));
  // The key is stored only as its SHA-256 hash, and take must hash it the same way. The expiry is
  // set by the database clock, so nodes with differing clocks agree: a ttl of 600 seconds ends ten
  // minutes after the server's now(). Putting a key again replaces its entry and starts its time
  // afresh.
  PLM_TRY(pool_.exec_params(ctx,
                            "INSERT INTO sso_pending (key_hash, kind, config_id, secret, expires_at) "
                            "VALUES ($1, $2, $3, $4, now() + make_interval(secs => $5)) "
                            "ON CONFLICT (key_hash) DO UPDATE SET kind = EXCLUDED.kind, "
                            "config_id = EXCLUDED.config_id, secret = EXCLUDED.secret, "
                            "expires_at = EXCLUDED.expires_at",
                            platform::crypto::sha256_hex(key), kind, e.configID.str(), e.secret,
                            static_cast<int64_t>(ttl.count())));
  return Status();
}

// Reads and removes the entry in one statement, so of two callers with the same key one gets it
// and the other gets none.
Result<std::optional<SSOPendingStore::entry>> SSOPendingStore::take(const Context& ctx, std::string_view kind,
                                                                    std::string_view key) const {
  PLM_ASSIGN_OR_RETURN(auto rows, pool_.query(ctx,
                                              "DELETE FROM sso_pending WHERE key_hash = $1 AND kind = $2 "
                                              "AND expires_at >= now() RETURNING config_id::text, secret",
                                              platform::crypto::sha256_hex(key), kind));
  // An unknown, expired or already taken key and one of another kind all look alike to the caller.
  // A mismatch of kind leaves the row in place.
  if (rows.empty()) return std::optional<entry>();
  entry e;
  PLM_ASSIGN_OR_RETURN(e.configID, scanUUID(rows[0], 0));
  PLM_ASSIGN_OR_RETURN(e.secret, rows.get<std::string>(0, 1));
  return std::optional<entry>(std::move(e));
}

}  // namespace pellomar::authifadapter
