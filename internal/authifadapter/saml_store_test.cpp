// The SAML settings, the accounts SAML signs in and the used assertions
// over a migrated database.
#include "internal/authifadapter/saml_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::TwoTenants;

class SAMLStoreTest : public TwoTenants {
 protected:
  // Each call makes a new store over the same pool, so what one call sees of another has gone
  // through the database.
  SAMLStore store() { return SAMLStore(pool()); }
  // Valid input with both switches on. The three empty strings are NameIDFormat, SPEntityID and
  // GroupsAttribute, which lets the tests see the defaults being filled in.
  SAMLConfigInput input(const UUID& tenant) {
    return {tenant, "https://idp.example/metadata", "https://idp.example/sso", "CERT", "", "", "", "viewer", true,
            true};
  }
};

TEST_F(SAMLStoreTest, UpsertValidatesAndKeepsTheRow) {
  // Each case spoils one field of otherwise valid input, so the message shows which check refused
  // it. "Admin" is refused because role names are compared with regard to case.
  struct Case {
    std::function<void(SAMLConfigInput&)> change;
    std::string err;
  } refused[] = {
      {[](SAMLConfigInput& i) { i.TenantID = UUID(); }, "upsert saml config: tenant id is required"},
      {[](SAMLConfigInput& i) { i.EntityID = " \t"; }, "upsert saml config: entity_id is required"},
      {[](SAMLConfigInput& i) { i.SSOURL = ""; }, "upsert saml config: sso_url is required"},
      {[](SAMLConfigInput& i) { i.Certificate = "\n"; }, "upsert saml config: certificate is required"},
      {[](SAMLConfigInput& i) { i.DefaultRole = "Admin"; }, "upsert saml config: unknown default_role \"Admin\""},
      {[](SAMLConfigInput& i) { i.DefaultRole = "owner"; }, "upsert saml config: default_role owner is not allowed"},
  };
  for (const auto& c : refused) {
    SAMLConfigInput in = input(admin.tenant);
    c.change(in);
    auto got = store().UpsertSAMLConfig(ctx(), in);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // None of the refused inputs may have left a row behind, neither for the tenant nor for the
  // table as a whole.
  EXPECT_TRUE(is(store().GetSAMLConfigByTenant(ctx(), admin.tenant).error(), ErrSAMLConfigNotFound));
  EXPECT_TRUE(is(store().GetFirstSAMLConfig(ctx()).error(), ErrSAMLConfigNotFound));

  auto first = store().UpsertSAMLConfig(ctx(), input(admin.tenant));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->NameIDFormat, "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
  EXPECT_EQ(first->GroupsAttribute, "memberOf");
  EXPECT_TRUE(first->LinkExisting);
  // A second tenant's row gives GetFirstSAMLConfig something to choose between at the end of the
  // test.
  ASSERT_TRUE(store().UpsertSAMLConfig(ctx(), input(other.tenant)).ok());

  // The same tenant again takes the ON CONFLICT path: the settings change while id and created_at
  // must stay.
  SAMLConfigInput changed = input(admin.tenant);
  changed.EntityID = "urn:idp:b";
  changed.SPEntityID = "urn:example:sp";
  changed.AutoProvision = false;
  changed.LinkExisting = false;
  auto second = store().UpsertSAMLConfig(ctx(), changed);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(second->EntityID, "urn:idp:b");
  EXPECT_EQ(second->SPEntityID, "urn:example:sp");
  EXPECT_FALSE(second->AutoProvision);
  EXPECT_FALSE(second->LinkExisting);
  // The first configuration of the installation stays the first.
  EXPECT_EQ(store().GetFirstSAMLConfig(ctx())->ID, first->ID);
}

// The table covers the order of the groups, letter case, the plural "s", the owner role being
// passed over, untrimmed names and defaults that may not be used.
TEST(SAMLRole, FirstGroupNamingARoleBelowOwnerDecides) {
  struct Case {
    std::vector<std::string> groups;
    std::string defaultRole;
    std::string want;
  } cases[] = {
      {{"Viewers", "Admins"}, "operator", "viewer"},
      {{"devs", "ADMIN"}, "viewer", "admin"},
      {{"Owners"}, "auditor", "auditor"},
      {{"owner", "operators"}, "viewer", "operator"},
      {{" admin"}, "viewer", "viewer"},
      {{}, "auditor", "auditor"},
      {{"devs"}, "owner", ""},
      {{"devs"}, "Viewer", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveSAMLRole(c.groups, c.defaultRole), c.want) << c.groups.size() << " " << c.defaultRole;
  }
}

// Seeds one account for each way a sign-in can go, then runs the cases in order against the same
// database. Accounts created or linked by one case stay for the next, so each case uses a NameID
// and address of its own.
TEST_F(SAMLStoreTest, FindOrProvisionDecisions) {
  auto cfg = store().UpsertSAMLConfig(ctx(), input(admin.tenant));
  ASSERT_TRUE(cfg.ok());
  // Must be built just as FindOrProvisionSAMLUser builds its issuer, or the identities linked
  // below would not be found.
  const std::string iss = "saml:" + cfg->EntityID;
  const IDPStore accounts(pool());
  // The password hash is the literal "h", which the check after the loop looks for again.
  auto seedIn = [&](const UUID& tenant, const std::string& email, const std::string& role) {
    auto u = testing::seedUser(pool(), ctx(), email, "h", role, tenant);
    EXPECT_TRUE(u.ok());
    return *u;
  };
  const auto known = seedIn(admin.tenant, "known@example.com", "admin");
  ASSERT_TRUE(accounts.LinkUserIDP(ctx(), known.id, iss, "nid-known").ok());
  // This identity has the same issuer but belongs to the other tenant, so finding the NameID alone
  // must not be enough to sign in.
  const auto stranger = seedIn(other.tenant, "stranger@example.com", "viewer");
  ASSERT_TRUE(accounts.LinkUserIDP(ctx(), stranger.id, iss, "nid-stranger").ok());
  const auto local = seedIn(admin.tenant, "local@example.com", "auditor");
  const auto linked = seedIn(admin.tenant, "linked@example.com", "viewer");
  // Bound to another issuer, so its address may no longer be used to link it to the SAML provider.
  ASSERT_TRUE(accounts.LinkUserIDP(ctx(), linked.id, "https://oidc.example", "x").ok());
  seedIn(admin.tenant, "disabled@example.com", "viewer");
  // Only the active flag is changed; the account stays unlinked and in the right tenant, so being
  // inactive is the one reason for refusal.
  ASSERT_TRUE(
      pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE email = 'disabled@example.com'").ok());
  // Unlinked and active, but in the other tenant, so its address must be refused as already bound.
  seedIn(other.tenant, "theirs@example.com", "viewer");

  struct Case {
    std::string name;
    std::string nameID, email;
    std::vector<std::string> groups;
    std::function<void(SAMLConfig&)> change;
    std::string wantEmail;  // "" for a refusal
    std::string wantRole;
    // Must be set where wantEmail is empty, since the refusal branch dereferences it.
    const Sentinel* wantErr = nullptr;
  } cases[] = {
      {"nothing to go by", "", "", {}, nullptr, "", "", &ErrAccountNotProvisioned},
      {"known identity keeps its role",
       "nid-known",
       "other@example.com",
       {"Viewers"},
       nullptr,
       "known@example.com",
       "admin"},
      {"identity of another tenant", "nid-stranger", "", {}, nullptr, "", "", &ErrAccountNotProvisioned},
      {"unlinked account is linked by its address",
       "nid-local",
       "LOCAL@Example.com",
       {"Admins"},
       nullptr,
       "local@example.com",
       "auditor"},
      {"linking is off", "nid-x", "local2@example.com", {}, nullptr, "local2@example.com", "viewer"},
      {"account bound to another identity", "nid-y", "linked@example.com", {}, nullptr, "", "", &ErrEmailAlreadyBound},
      {"account of another tenant", "nid-z", "theirs@example.com", {}, nullptr, "", "", &ErrEmailAlreadyBound},
      {"inactive account", "nid-d", "disabled@example.com", {}, nullptr, "", "", &ErrAccountNotProvisioned},
      {"new user from groups",
       "nid-new",
       "New@Example.com",
       {"Viewers", "Admins"},
       nullptr,
       "new@example.com",
       "viewer"},
      {"new user named by NameID", "person@example.com", "", {"owners"}, nullptr, "person@example.com", "viewer"},
      {"provisioning off",
       "nid-off",
       "off@example.com",
       {},
       [](SAMLConfig& c) { c.AutoProvision = false; },
       "",
       "",
       &ErrAccountNotProvisioned},
      {"no role",
       "nid-norole",
       "norole@example.com",
       {},
       [](SAMLConfig& c) { c.DefaultRole = "owner"; },
       "",
       "",
       &ErrNoRoleMapping},
  };
  // "linking is off" needs an unlinked account and a configuration that
  // does not link.
  seedIn(admin.tenant, "local2@example.com", "viewer");
  // Index 4 is the "linking is off" case, whose entry above is written as a success and is turned
  // into a refusal here. A case inserted before it would shift the index.
  cases[4].change = [](SAMLConfig& c) { c.LinkExisting = false; };
  cases[4].wantEmail = "";
  cases[4].wantErr = &ErrAccountNotProvisioned;
  for (const auto& c : cases) {
    // Each case changes its own copy, so a switch turned off in one case is on again in the next.
    SAMLConfig config = *cfg;
    if (c.change) c.change(config);
    auto got = store().FindOrProvisionSAMLUser(ctx(), config, admin.tenant, c.nameID, c.email, "", c.groups);
    if (!c.wantEmail.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->user.Email, c.wantEmail) << c.name;
      EXPECT_EQ(got->role, c.wantRole) << c.name;
      // Looking the user up by issuer and NameID shows that the link was stored and not merely set
      // on the returned object.
      auto again = accounts.GetUserByIDPIdentity(ctx(), iss, c.nameID);
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_EQ(again->ID, got->user.ID) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(is(got.error(), *c.wantErr)) << c.name << ": " << got.error().message();
    }
  }
  // The linked account kept its password and role.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(),
                                             "SELECT m.role || '|' || COALESCE(u.password_hash, 'none') FROM users u "
                                             "JOIN memberships m ON m.user_id = u.id WHERE u.id = $1",
                                             local.id.str()),
            "auditor|h");
  // The case passed no name, so the display name is the address after case folding.
  EXPECT_EQ(*pool().query_value<std::string>(ctx(), "SELECT display_name FROM users WHERE email = 'new@example.com'"),
            "new@example.com");
}

// Follows one assertion through use, refusal and expiry, with near misses that must not count as
// the same assertion.
TEST_F(SAMLStoreTest, AnAssertionIsUsedOnce) {
  const TimePoint soon = TimePoint(std::chrono::system_clock::now()) + std::chrono::minutes(5);
  ASSERT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp", "_a1", soon).ok());
  auto again = store().UseSAMLAssertion(ctx(), "https://idp", "_a1", soon);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "saml: assertion _a1 already used");
  EXPECT_TRUE(is(again.error(), ErrSAMLAssertionUsed));
  // The same ID from another issuer, and issuer and ID split elsewhere.
  EXPECT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp2", "_a1", soon).ok());
  EXPECT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp_", "a1", soon).ok());
  // A record whose assertion can no longer be accepted gives way and is
  // swept.
  const TimePoint past = TimePoint(std::chrono::system_clock::now()) - std::chrono::hours(1);
  ASSERT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp", "_old", past).ok());
  EXPECT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp", "_old", soon).ok());
  ASSERT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp", "_gone", past).ok());
  // This call is made for its sweep: it removes "_gone", which was stored already expired, before
  // it records "_next".
  ASSERT_TRUE(store().UseSAMLAssertion(ctx(), "https://idp", "_next", soon).ok());
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM saml_assertion_ids WHERE expires_at < now()"), 0);
  // Left are "_a1" of two issuers, "a1" of the third, the renewed "_old" and "_next"; "_gone" is
  // no longer among them.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM saml_assertion_ids"), 5);
}

}  // namespace
}  // namespace pellomar::authifadapter
