// The identity-provider settings, mappings, sign-in accounts and pending
// sign-ins over a migrated database.
#include "internal/authifadapter/idp_store.hpp"

#include <gtest/gtest.h>

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/saml_store.hpp"
#include "internal/authifadapter/scim_store.hpp"
#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::TwoTenants;

// The TwoTenants base supplies the database pool, the context and two tenants. The tests configure
// `admin.tenant` and use `other.tenant` as the foreign one, so a lookup that forgets its tenant
// condition shows up as a wrong success.
class IDPStoreTest : public TwoTenants {
 protected:
  // Builds a new store per call. It holds just a pool handle, so whatever one call leaves for the
  // next has to come from the database.
  IDPStore store() { return IDPStore(pool()); }
  // An input that passes validation, for the tests to spoil or vary one field at a time. Scopes
  // and GroupsClaim are left empty on purpose, so the store has to fill in its defaults.
  IDPConfigInput input(const UUID& tenant) {
    return {tenant, "https://idp.example/realms/a", "console", "s3cret", {}, "", "viewer", true};
  }
  // Reads one text value by plain SQL, past the store's getters, so that a check sees what the row
  // really holds.
  Result<std::string> column(const std::string& sql, const std::string& arg) {
    return pool().query_value<std::string>(ctx(), sql, arg);
  }
  // The same box must serve for sealing and opening within a test; a secret sealed under another
  // key would not open.
  auth::SecretBox box{auth::Key32{}};
};

TEST_F(IDPStoreTest, UpsertValidatesSealsAndKeepsTheSecret) {
  // Each case spoils one field of a valid input, so the expected message can come from that
  // field's check alone. Role names are case-sensitive: "Owner" is unknown, while "owner" is known
  // but refused as a default, since it would make owners of people by mere sign-in.
  struct Case {
    std::function<void(IDPConfigInput&)> change;
    std::string err;
  } refused[] = {
      {[](IDPConfigInput& i) { i.TenantID = UUID(); }, "upsert idp config: tenant id is required"},
      {[](IDPConfigInput& i) { i.Issuer = " "; }, "upsert idp config: issuer is required"},
      {[](IDPConfigInput& i) { i.Issuer = "ftp://idp.example"; }, "upsert idp config: issuer must use https"},
      {[](IDPConfigInput& i) { i.Issuer = "http://idp.example"; }, "upsert idp config: issuer must use https"},
      {[](IDPConfigInput& i) { i.ClientID = ""; }, "upsert idp config: client_id is required"},
      {[](IDPConfigInput& i) { i.DefaultRole = "Owner"; }, "upsert idp config: unknown default_role \"Owner\""},
      {[](IDPConfigInput& i) { i.DefaultRole = ""; }, "upsert idp config: unknown default_role \"\""},
      {[](IDPConfigInput& i) { i.DefaultRole = "owner"; }, "upsert idp config: default_role owner is not allowed"},
  };
  for (const auto& c : refused) {
    // A fresh input for each case, so that one case's change does not carry over into the next and
    // hide its message.
    IDPConfigInput in = input(admin.tenant);
    c.change(in);
    auto got = store().UpsertIDPConfig(ctx(), in, box);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // The refused inputs must not have left a row behind; the upsert below then has to insert rather
  // than update.
  EXPECT_TRUE(is(store().GetIDPConfigByTenant(ctx(), admin.tenant).error(), ErrIDPConfigNotFound));

  IDPConfigInput in = input(admin.tenant);
  in.Scopes = {"openid", "email"};
  auto first = store().UpsertIDPConfig(ctx(), in, box);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Scopes, (std::vector<std::string>{"openid", "email"}));
  // The input's groups claim was empty; "groups" is the default the store put in its place.
  EXPECT_EQ(first->GroupsClaim, "groups");
  // Reads the column itself, because the check is about what is at rest in the table, not about
  // what the upsert returns.
  const std::string stored = *column("SELECT client_secret FROM idp_configs WHERE tenant_id = $1", admin.tenant.str());
  EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
  EXPECT_EQ(*IDPStore::OpenClientSecret(*first, box), "s3cret");

  // An empty secret keeps the stored one; the row keeps its id.
  in.ClientSecret = "";
  // Unlike an empty secret, an empty scope list does not keep the stored value: {openid, email}
  // gives way to the default {openid, profile, email}.
  in.Scopes = {};
  // Plain http is accepted here for a loopback address, although the same scheme was refused above
  // for idp.example.
  in.Issuer = "http://127.0.0.1:9/realms/b";
  auto second = store().UpsertIDPConfig(ctx(), in, box);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // Group mappings refer to their configuration by id (IDPConfigID), so an update that gave the
  // row a new id would cut them off.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Scopes, (std::vector<std::string>{"openid", "profile", "email"}));
  EXPECT_EQ(*IDPStore::OpenClientSecret(*second, box), "s3cret");
  // The sealed value is bound to its tenant: copied to another row it
  // does not open.
  IDPConfig moved = *second;
  // Sealed text and box stay the same and just the tenant differs, so a failure to open can be put
  // down to the tenant binding.
  moved.TenantID = other.tenant;
  EXPECT_FALSE(IDPStore::OpenClientSecret(moved, box).ok());

  auto firstOverall = store().GetFirstIDPConfig(ctx());
  ASSERT_TRUE(firstOverall.ok());
  EXPECT_EQ(firstOverall->ID, first->ID);
  EXPECT_EQ(store().GetIDPConfigByID(ctx(), first->ID)->Issuer, "http://127.0.0.1:9/realms/b");
}

TEST_F(IDPStoreTest, MappingsAndTheOwnerRule) {
  auto cfg = store().UpsertIDPConfig(ctx(), input(admin.tenant), box);
  ASSERT_TRUE(cfg.ok());
  // The cases run in order and build on each other's rows. "root" as owner is first refused to a
  // non-owner, then saved by an owner, and that saved row is what the last case tries to demote.
  // Moving a case changes what it tests.
  struct Case {
    std::string group, role;
    bool byOwner;
    std::string err;  // "" for success
    bool ownerRefusal = false;
  } cases[] = {
      {" ", "viewer", true, "upsert group role mapping: group name is required"},
      {"g", "Admin", true, "upsert group role mapping: unknown role \"Admin\""},
      {"ops", "operator", false, ""},
      {"ops", "admin", false, ""},  // replaces the role
      {"root", "owner", false, "", true},
      {"root", "owner", true, ""},
      {"root", "viewer", false, "", true},  // nor may a non-owner demote it
  };
  for (const auto& c : cases) {
    auto got = store().UpsertGroupRoleMapping(ctx(), cfg->ID, c.group, c.role, c.byOwner);
    // This branch has to come first: the owner refusals leave `err` empty, which the branches
    // below would take for an expected success.
    if (c.ownerRefusal) {
      ASSERT_FALSE(got.ok()) << c.group;
      EXPECT_TRUE(is(got.error(), ErrOwnerMappingRefused)) << got.error().message();
    } else if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.group;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->Role, c.role);
    }
  }
  auto list = store().ListGroupRoleMappings(ctx(), cfg->ID);
  ASSERT_TRUE(list.ok());
  // Three cases succeeded but two rows remain, since the second "ops" replaced the role of the
  // first. "root" still being owner shows that the refused demotion changed nothing.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].GroupName, "ops");
  EXPECT_EQ((*list)[0].Role, "admin");
  EXPECT_EQ((*list)[1].Role, "owner");
  EXPECT_EQ(*store().GetGroupRoleMappings(ctx(), cfg->ID), (GroupRoleMap{{"ops", "admin"}, {"root", "owner"}}));

  const UUID root = (*list)[1].ID;
  EXPECT_TRUE(is(store().DeleteGroupRoleMapping(ctx(), cfg->ID, root, false).error(), ErrOwnerMappingRefused));
  // Another configuration's id deletes nothing.
  auto otherCfg = store().UpsertIDPConfig(ctx(), input(other.tenant), box);
  // The mapping exists and the caller counts as an owner, so the not-found below can come just
  // from the configuration not matching. The delete after it succeeds, which proves that neither
  // refused attempt removed the row.
  ASSERT_TRUE(otherCfg.ok());
  EXPECT_TRUE(is(store().DeleteGroupRoleMapping(ctx(), otherCfg->ID, root, true).error(), ErrGroupRoleMappingNotFound));
  EXPECT_TRUE(store().DeleteGroupRoleMapping(ctx(), cfg->ID, root, true).ok());
  EXPECT_TRUE(is(store().DeleteGroupRoleMapping(ctx(), cfg->ID, root, true).error(), ErrGroupRoleMappingNotFound));
}

// An identity system that provisions through SCIM sends an external id,
// which SCIM keeps as its placeholder binding; the same organisation's
// OIDC or SAML provider must still be able to sign that account in, and
// nothing else may.
TEST_F(IDPStoreTest, SCIMProvisionedAccountsSignInThroughTheirProvider) {
  // Both protocols are configured for the same tenant, so a case can choose either one against the
  // same kind of SCIM account.
  auto oidc = store().UpsertIDPConfig(ctx(), input(admin.tenant), box);
  ASSERT_TRUE(oidc.ok());
  SAMLConfigInput samlIn{
      admin.tenant, "https://idp.example/metadata", "https://idp.example/sso", "CERT", "", "", "", "viewer", true,
      true};
  auto saml = SAMLStore(pool()).UpsertSAMLConfig(ctx(), samlIn);
  ASSERT_TRUE(saml.ok());
  // SAML identities are stored under the entity id with this prefix, which keeps them apart from
  // an OIDC issuer of the same text. The lookup at the end of the loop needs the same form.
  const std::string samlIssuer = "saml:" + saml->EntityID;

  const SCIMStore scimStore(pool());
  // Returns the zero UUID after a failed creation, because the ASSERT macros cannot be used in a
  // function that returns a value. The role "operator" differs from the "viewer" default of the
  // OIDC configuration, so the role check below can tell which one won.
  auto provision = [&](const UUID& tenant, const std::string& externalID, const std::string& email) {
    auto made = scimStore.SCIMCreateUser(ctx(), tenant, externalID, email, "Someone", "operator", "admin");
    EXPECT_TRUE(made.ok()) << email << ": " << made.error().message();
    return made.ok() ? made->User.ID : UUID();
  };
  // The claims carry no groups, so the sign-in gets its role from the configuration's default and
  // is not stopped for lack of a mapping before the e-mail address is looked at.
  auto oidcSignIn = [&](const IDPConfig& config, const std::string& subject, const std::string& email,
                        bool verified) -> Result<UUID> {
    PLM_ASSIGN_OR_RETURN(auto a,
                         store().FindOrProvisionOIDCUser(ctx(), config, {subject, email, verified, "", "", {}}));
    return a.user.ID;
  };
  // `config` is taken by value: the linking switch is set for this one call, and the configuration
  // shared by the other cases stays as it was saved.
  auto samlSignIn = [&](SAMLConfig config, bool linkExisting, const std::string& nameID,
                        const std::string& email) -> Result<UUID> {
    config.LinkExisting = linkExisting;
    PLM_ASSIGN_OR_RETURN(auto a,
                         SAMLStore(pool()).FindOrProvisionSAMLUser(ctx(), config, admin.tenant, nameID, email, "", {}));
    return a.user.ID;
  };
  enum Protocol { OIDC, SAML };
  // `verified` reaches the OIDC sign-in alone and `linkExisting` the SAML one alone; in the other
  // protocol's cases the value has no effect. A case with `signsIn` false must set `wantErr`,
  // which the loop dereferences without a check.
  struct Case {
    std::string name;
    Protocol protocol;
    std::string email;
    bool verified;      // OIDC's email_verified
    bool linkExisting;  // SAML's setting
    bool signsIn;
    const Sentinel* wantErr = nullptr;
  } cases[] = {
      {"OIDC, verified address", OIDC, "oidc-scim@example.com", true, true, true},
      {"OIDC, unverified address", OIDC, "oidc-unverified@example.com", false, true, false, &ErrEmailAlreadyBound},
      {"OIDC, account of another tenant", OIDC, "oidc-theirs@example.com", true, true, false, &ErrEmailAlreadyBound},
      {"OIDC, already bound to a provider", OIDC, "oidc-bound@example.com", true, true, false, &ErrEmailAlreadyBound},
      {"SAML, linking on", SAML, "saml-scim@example.com", true, true, true},
      {"SAML, linking off", SAML, "saml-nolink@example.com", true, false, false, &ErrAccountNotProvisioned},
      {"SAML, account of another tenant", SAML, "saml-theirs@example.com", true, true, false, &ErrEmailAlreadyBound},
      {"SAML, already bound to a provider", SAML, "saml-bound@example.com", true, true, false, &ErrEmailAlreadyBound},
  };
  for (const auto& c : cases) {
    // The case's name steers its setup: "another tenant" places the account in the other tenant,
    // and "already bound" below links it to a provider. Rewording a name therefore changes what
    // the case tests.
    const bool theirs = c.name.find("another tenant") != std::string::npos;
    const UUID id = provision(theirs ? other.tenant : admin.tenant, "ext-" + c.email, c.email);
    if (c.name.find("already bound") != std::string::npos) {
      // Replaces SCIM's placeholder with a real provider identity, which is the difference that
      // bindableByEmail has to notice.
      ASSERT_TRUE(store().LinkUserIDP(ctx(), id, "https://elsewhere.example", "sub-" + c.email).ok());
    }
    const std::string subject = "idp-" + c.email;
    Result<UUID> got = c.protocol == OIDC ? oidcSignIn(*oidc, subject, c.email, c.verified)
                                          : samlSignIn(*saml, c.linkExisting, subject, c.email);
    if (!c.signsIn) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(is(got.error(), *c.wantErr)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The id must be that of the SCIM account; a different one would mean that a second account
    // had been made for the same person.
    EXPECT_EQ(*got, id) << c.name;
    // The role SCIM gave stays; the account is bound from now on.
    EXPECT_EQ(*column("SELECT role FROM memberships WHERE user_id = $1", id.str()), "operator") << c.name;
    auto again = store().GetUserByIDPIdentity(ctx(), c.protocol == OIDC ? oidc->Issuer : samlIssuer, subject);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(again->ID, id) << c.name;
  }
}

TEST_F(IDPStoreTest, FindOrProvisionDecisions) {
  auto cfg = store().UpsertIDPConfig(ctx(), input(admin.tenant), box);
  ASSERT_TRUE(cfg.ok());
  // "devs" is left without a mapping on purpose: the cases below use it both alone, where it is
  // refused, and beside a mapped group, where the mapped one decides.
  ASSERT_TRUE(store().UpsertGroupRoleMapping(ctx(), cfg->ID, "ops", "operator", true).ok());
  ASSERT_TRUE(store().UpsertGroupRoleMapping(ctx(), cfg->ID, "boss", "admin", true).ok());
  const std::string iss = cfg->Issuer;
  auto seedIn = [&](const UUID& tenant, const std::string& email, const std::string& role) {
    auto u = testing::seedUser(pool(), ctx(), email, "h", role, tenant);
    EXPECT_TRUE(u.ok());
    return *u;
  };
  // Accounts of the configuration's tenant and of the other one.
  const auto known = seedIn(admin.tenant, "known@example.com", "viewer");
  ASSERT_TRUE(store().LinkUserIDP(ctx(), known.id, iss, "sub-known").ok());
  const auto off = seedIn(admin.tenant, "off@example.com", "viewer");
  // Linked first and then switched off, so the sign-in does find the identity and must refuse it
  // for being inactive, not for being unknown.
  ASSERT_TRUE(store().LinkUserIDP(ctx(), off.id, iss, "sub-off").ok());
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", off.id.str()).ok());
  // The identity is known under this very issuer, but its membership is in the other tenant. Being
  // found is not enough to sign in here, whatever its role there.
  const auto stranger = seedIn(other.tenant, "stranger@example.com", "admin");
  ASSERT_TRUE(store().LinkUserIDP(ctx(), stranger.id, iss, "sub-stranger").ok());
  // "auditor" is neither the default role nor one that the mappings give, so a changed membership
  // would be noticed at the end.
  const auto local = seedIn(admin.tenant, "local@example.com", "auditor");
  const auto linked = seedIn(admin.tenant, "linked@example.com", "viewer");
  ASSERT_TRUE(store().LinkUserIDP(ctx(), linked.id, "https://elsewhere.example", "x").ok());
  // Not linked to any identity, so this account is reached through its e-mail address, and the
  // inactive check on that path is the one tested.
  seedIn(admin.tenant, "disabled@example.com", "viewer");
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE email = 'disabled@example.com'").ok());
  seedIn(other.tenant, "taken@example.com", "viewer");
  seedIn(admin.tenant, "unverified@example.com", "viewer");

  struct Case {
    std::string name;
    auth::oidc::Claims claims;
    bool autoProvision = true;
    std::string wantEmail;  // the account signed in; "" for an error
    std::string wantRole;
    const Sentinel* wantErr = nullptr;
    std::string wantErrText = "";
  } cases[] = {
      {"known identity keeps its membership",
       {"sub-known", "x@example.com", true, "", "", {"boss"}},
       true,
       "known@example.com",
       "viewer"},
      {"inactive identity", {"sub-off", "", false, "", "", {}}, true, "", "", &ErrAccountNotProvisioned},
      {"identity without membership here",
       {"sub-stranger", "", false, "", "", {}},
       true,
       "",
       "",
       &ErrAccountNotProvisioned},
      {"no subject", {"", "new@example.com", true, "", "", {}}, true, "", "", &ErrAccountNotProvisioned},
      {"provisioning off",
       {"sub-new0", "new0@example.com", true, "", "", {}},
       false,
       "",
       "",
       &ErrAccountNotProvisioned},
      {"groups without mapping",
       {"sub-new1", "new1@example.com", true, "", "", {"devs"}},
       true,
       "",
       "",
       &ErrNoRoleMapping},
      {"verified e-mail links",
       {"sub-local", "Local@Example.com", true, "", "", {"boss"}},
       true,
       "local@example.com",
       "admin"},
      {"unverified e-mail",
       {"sub-u", "unverified@example.com", false, "", "", {}},
       true,
       "",
       "",
       &ErrEmailAlreadyBound},
      {"linked e-mail", {"sub-l", "linked@example.com", true, "", "", {}}, true, "", "", &ErrEmailAlreadyBound},
      {"disabled e-mail", {"sub-d", "disabled@example.com", true, "", "", {}}, true, "", "", &ErrAccountNotProvisioned},
      {"e-mail of another tenant",
       {"sub-t", "taken@example.com", true, "", "", {}},
       true,
       "",
       "",
       &ErrEmailAlreadyBound},
      {"new account",
       {"sub-n", "New.Person@Example.com", true, "", "newbie", {"ops", "devs"}},
       true,
       "new.person@example.com",
       "operator"},
      {"new account without e-mail",
       {"sub-x", "", true, "", "", {}},
       true,
       "",
       "",
       nullptr,
       "provision oidc user: email is required"},
  };

  for (const auto& c : cases) {
    // The switch is changed on a copy handed to the call; the stored row keeps provisioning on
    // throughout.
    IDPConfig config = *cfg;
    config.AutoProvision = c.autoProvision;
    auto got = store().FindOrProvisionOIDCUser(ctx(), config, c.claims);
    if (!c.wantEmail.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->user.Email, c.wantEmail) << c.name;
      // This is the role of the sign-in, which need not be that of the membership: "boss" gives
      // the linked account admin here, while its membership stays auditor.
      EXPECT_EQ(got->role, c.wantRole) << c.name;
      EXPECT_EQ(got->user.TenantID, admin.tenant) << c.name;
      // Found again by its identity from now on.
      auto again = store().GetUserByIDPIdentity(ctx(), iss, c.claims.Subject);
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_EQ(again->ID, got->user.ID) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      if (c.wantErr != nullptr) {
        EXPECT_TRUE(is(got.error(), *c.wantErr)) << c.name << ": " << got.error().message();
      }
      if (!c.wantErrText.empty()) {
        EXPECT_EQ(got.error().message(), c.wantErrText) << c.name;
      }
    }
  }
  // The linked account kept its own membership role; the new one has the
  // resolved role and its display name falls back to the username.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT role FROM memberships WHERE user_id = $1", local.id.str()),
            "auditor");
  auto fresh = store().GetUserByEmail(ctx(), "new.person@example.com");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->DisplayName, "newbie");
  // One text answers two questions: the membership role, and whether a password exists. A null
  // password_hash reads as "none", so "operator|none" means the account has no password to sign in
  // with.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(),
                                             "SELECT role || '|' || COALESCE(password_hash, 'none') FROM memberships m "
                                             "JOIN users u ON u.id = m.user_id WHERE u.id = $1",
                                             fresh->ID.str()),
            "operator|none");
}

TEST_F(IDPStoreTest, ProvisionIsAllOrNothing) {
  // The second insert of one identity fails as a whole: no user without
  // a membership stays behind.
  const std::string iss = "https://idp.example";
  ASSERT_TRUE(store().ProvisionOIDCUser(ctx(), admin.tenant, "p@example.com", "P", "s1", iss, "viewer").ok());
  // The e-mail address is new and just the issuer and subject repeat, so the clash must come from
  // the identity.
  auto dup = store().ProvisionOIDCUser(ctx(), admin.tenant, "q@example.com", "Q", "s1", iss, "viewer");
  ASSERT_FALSE(dup.ok());
  // Compares the start of the message alone, since the text after the prefix depends on the cause
  // of the failure.
  EXPECT_EQ(dup.error().message().rfind("insert oidc user: ", 0), 0u) << dup.error().message();
  EXPECT_TRUE(is(store().GetUserByEmail(ctx(), "q@example.com").error(), ErrUserNotFound));
  // A membership that cannot be inserted (an unknown tenant) takes the user
  // with it.
  auto bad = store().ProvisionOIDCUser(ctx(), UUID::random().value(), "r@example.com", "R", "s2", iss, "viewer");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(is(store().GetUserByEmail(ctx(), "r@example.com").error(), ErrUserNotFound));
  EXPECT_EQ(store().ProvisionOIDCUser(ctx(), admin.tenant, "", "", "s", iss, "viewer").error().message(),
            "provision oidc user: email is required");
  EXPECT_EQ(store().ProvisionOIDCUser(ctx(), admin.tenant, "z@example.com", "", "", iss, "viewer").error().message(),
            "provision oidc user: idp identity is required");
}

TEST_F(IDPStoreTest, PendingSignInsAreTakenOnceAndExpire) {
  SSOPendingStore pending(pool());
  // No configuration with this id is saved; the pending store is expected to keep the id and hand
  // it back as it is.
  const UUID cfg = UUID::random().value();
  ASSERT_TRUE(pending.put(ctx(), "oidc", "state-1", {cfg, "sealed-verifier"}).ok());
  // The key itself is not stored.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM sso_pending WHERE key_hash = 'state-1'"), 0);
  // Asking under the wrong kind must find nothing and also consume nothing, as the take under the
  // right kind still succeeds after it.
  EXPECT_FALSE(pending.take(ctx(), "saml", "state-1")->has_value());  // another kind
  auto got = pending.take(ctx(), "oidc", "state-1");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->configID, cfg);
  EXPECT_EQ((*got)->secret, "sealed-verifier");
  EXPECT_FALSE(pending.take(ctx(), "oidc", "state-1")->has_value());

  // A negative lifetime makes the entry expired from the start, so the test needs no waiting.
  ASSERT_TRUE(pending.put(ctx(), "oidc", "old", {cfg, "v"}, std::chrono::seconds(-1)).ok());
  EXPECT_FALSE(pending.take(ctx(), "oidc", "old")->has_value());
  // The next put sweeps the expired row.
  ASSERT_TRUE(pending.put(ctx(), "saml", "req-1", {cfg, ""}).ok());
  // The one row left is "req-1": "state-1" went when it was taken, and "old" was swept by the put
  // above.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM sso_pending"), 1);
}

}  // namespace
}  // namespace pellomar::authifadapter
