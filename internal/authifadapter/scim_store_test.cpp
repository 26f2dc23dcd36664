// The SCIM store over a copy of the migrated console database: users and
// their reactivation in one transaction, paging, the token's cap, groups
// with members and the roles that follow from them.
#include "internal/authifadapter/scim_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using scim::SCIMUser;

// Fixture for the store's tests. Its helpers read the tables with plain SQL instead of going
// through the store, so an expectation about what was written does not depend on the store's own
// reads.
class SCIMStoreTest : public test::ConsoleDBTest {
 protected:
  // Each call builds a new store by value. A store's one field is the pool handle, so successive
  // calls within a test still work on the same database.
  SCIMStore store() { return SCIMStore(pool()); }

  // The membership role of `user` in `tenant`; "" without one.
  std::string roleOf(const UUID& user, const UUID& tenant) {
    // COALESCE around a scalar subquery yields exactly one row, so a missing membership arrives as
    // "" and not as an empty result. A failed query returns "?", which matches neither that nor a
    // role name.
    auto r = pool().query_value<std::string>(
        ctx(), "SELECT COALESCE((SELECT role FROM memberships WHERE user_id = $1 AND tenant_id = $2), '')", user,
        tenant);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : "?";
  }
  // Binds exactly one text argument, so the statement has to mention $1; ids are passed through
  // str(). The -1 returned on a failed query can equal no real count, so the caller's comparison
  // fails as well.
  int64_t count(const std::string& sql, const std::string& arg) {
    auto n = pool().query_value<int64_t>(ctx(), sql, arg);
    EXPECT_TRUE(n.ok()) << sql << ": " << n.error().message();
    return n.ok() ? *n : -1;
  }
  // A user that SCIM provisioned, through the store.
  SCIMUser provisioned(const UUID& tenant, const std::string& email, const std::string& role = "viewer") {
    // Creates with an admin token, so the token's cap does not get in the way of the role a test
    // asks for. ASSERT macros need a void function, so a failure is recorded with EXPECT and an
    // empty SCIMUser is handed back.
    auto u = store().SCIMCreateUser(ctx(), tenant, "", email, "Name of " + email, role, "admin");
    EXPECT_TRUE(u.ok()) << email << ": " << u.error().message();
    return u.ok() ? u->User : SCIMUser{};
  }
};

// Goes through a creation that succeeds, a fallback role, the refused addresses and finally the
// missing address. The three users seeded first own the addresses that the refusals below run
// into.
TEST_F(SCIMStoreTest, CreateUser) {
  const UUID tenant = seed_tenant();
  const UUID other = seed_tenant();
  const test::SeededUser theirs = seed_user({.tenant = other, .email = "taken@example.test", .role = "admin"});
  const test::SeededUser active = seed_user({.tenant = tenant, .email = "active@example.test", .role = "operator"});
  // The lower-case ö is the UTF-8 pair c3 b6. The escape ends before the "r" because that is no
  // hex digit; a following letter from a to f would be swallowed into it.
  seed_user({.tenant = tenant, .email = "j\xc3\xb6rg@example.test", .role = "viewer"});  // jörg

  // A new user: the address in lower case, provisioned by SCIM, no
  // external id stored as NULL, so two such users do not collide.
  auto made = store().SCIMCreateUser(ctx(), tenant, "", "BJensen@Example.COM", "Barbara", "operator", "admin");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_FALSE(made->Reactivated);
  EXPECT_EQ(made->User.Email, "bjensen@example.com");
  EXPECT_EQ(made->User.Role, "operator");
  EXPECT_TRUE(made->User.IsActive);
  // A fresh row carries one time for both stamps; UpdatedAt may differ only after a later change.
  EXPECT_EQ(made->User.CreatedAt, made->User.UpdatedAt);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = $1 AND idp_issuer = 'scim' AND idp_subject IS NULL "
                  "AND password_hash IS NULL",
                  "bjensen@example.com"),
            1);
  // A role name the store does not know still creates the user, with the role viewer. This is also
  // the second user with an empty external id in the tenant, which would collide if "" were stored
  // as a value.
  auto second = store().SCIMCreateUser(ctx(), tenant, "", "second@example.test", "", "no-such-role", "admin");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(roleOf(second->User.ID, tenant), "viewer");
  auto read = store().SCIMGetUser(ctx(), tenant, made->User.ID);
  ASSERT_TRUE(read.ok());
  // The time returned by the creation has to equal the stored one exactly, so a value taken from a
  // clock other than the row's, or rounded differently, would show here.
  EXPECT_EQ(read->CreatedAt, made->User.CreatedAt);

  struct Refusal {
    const char* what;
    std::string email;
    std::string text;
  };
  // The expected texts quote the address in its folded form, not as it was sent. The last row
  // needs folding beyond ASCII: Ö (c3 96) must become ö (c3 b6) to meet the seeded user.
  const Refusal refusals[] = {
      {"another tenant's address, in other case", "TAKEN@example.test",
       "duplicate: user with email taken@example.test belongs to another tenant"},
      {"an active user of the tenant", "active@example.test",
       "duplicate: user with email active@example.test already exists"},
      {"a user created just now", "bjensen@example.com",
       "duplicate: user with email bjensen@example.com already exists"},
      {"an address that differs in a capital beyond ASCII", "J\xc3\x96RG@example.test",  // JÖRG
       "duplicate: user with email j\xc3\xb6rg@example.test already exists"},
  };
  // The condition on $1 only uses up the argument that count() binds; with "x" it holds for every
  // row, so this is the size of the whole table.
  const int64_t users = count("SELECT count(*) FROM users WHERE $1 <> ''", "x");
  for (const Refusal& r : refusals) {
    // The name "Changed" and the role admin occur on no seeded user of this tenant, so a partial
    // write by a refused call would be visible in the checks after the loop.
    auto u = store().SCIMCreateUser(ctx(), tenant, "ext", r.email, "Changed", "admin", "admin");
    ASSERT_FALSE(u.ok()) << r.what;
    // Both the error kind and the full text are checked: wrapping may alter the text without
    // losing the kind, and the other way round.
    EXPECT_TRUE(is(u.error(), scim::ErrSCIMDuplicate)) << r.what;
    EXPECT_EQ(u.error().message(), r.text) << r.what;
  }
  // Nothing was written: no row, and the owners of the addresses are as
  // they were.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE $1 <> ''", "x"), users);
  EXPECT_EQ(roleOf(theirs.id, other), "admin");
  EXPECT_EQ(roleOf(active.id, tenant), "operator");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE display_name = $1", "Changed"), 0);

  auto empty = store().SCIMCreateUser(ctx(), tenant, "", "", "x", "viewer", "admin");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "email is required");
}

// Two inactive accounts meet tokens of different reach: a viewer token is refused the former
// administrator, while an operator token takes up the former operator. What decides is the role
// the account held, since both requests ask for viewer only.
TEST_F(SCIMStoreTest, ReactivationKeepsTheIDUnlessTheTokenCouldNotGrantTheRole) {
  const UUID tenant = seed_tenant();
  const test::SeededUser former = seed_user({.tenant = tenant, .email = "former@example.test", .role = "operator"});
  const test::SeededUser admin = seed_user({.tenant = tenant, .email = "boss@example.test", .role = "admin"});
  // The users are switched off by SQL, so nothing but is_active changes beforehand. The ids are
  // joined into an array literal of the form {id,id}, which the cast turns into uuid[].
  ASSERT_TRUE(pool()
                  .exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = ANY($1::uuid[])",
                               "{" + former.id.str() + "," + admin.id.str() + "}")
                  .ok());

  // A viewer token may not take up an administrator's account.
  auto refused = store().SCIMCreateUser(ctx(), tenant, "", "boss@example.test", "Taken over", "viewer", "viewer");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), scim::ErrUserRoleExceedsToken));
  // The refusal must leave both halves alone: the membership still says admin, and the account is
  // still inactive.
  EXPECT_EQ(roleOf(admin.id, tenant), "admin");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND NOT is_active", admin.id.str()), 1);

  // The token's role equals the account's former role, which is enough. The capital F also shows
  // that the lookup for a reactivation folds the address.
  auto back = store().SCIMCreateUser(ctx(), tenant, "ext-7", "Former@example.test", "Back again", "viewer", "operator");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->Reactivated);
  // The id stays the same, so rows that refer to the user by id still belong to the account after
  // it returns.
  EXPECT_EQ(back->User.ID, former.id);
  // The requested role replaces the earlier operator; the old membership is not simply revived.
  EXPECT_EQ(back->User.Role, "viewer");
  // Reads the user back, so that the new name, external id and role are known to be in the
  // database and not just in the returned value.
  auto read = store().SCIMGetUser(ctx(), tenant, former.id);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->IsActive);
  EXPECT_EQ(read->DisplayName, "Back again");
  EXPECT_EQ(read->ExternalID, "ext-7");
  EXPECT_EQ(read->Role, "viewer");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND idp_issuer = 'scim'", former.id.str()), 1);
}

// Makes the membership insert fail and checks that the user's row goes with it, first for a new
// user and then for a reactivated one. Without one transaction around both writes, an account
// without a role would be left behind.
TEST_F(SCIMStoreTest, AFailedMembershipLeavesNoUser) {
  const UUID tenant = seed_tenant();
  // The trigger raises before each insert into memberships. Function and trigger go in one string
  // without parameters, because PostgreSQL does not accept several commands in a parameterised
  // statement.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "CREATE FUNCTION refuse_membership() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'membership refused'; END$$; "
                        "CREATE TRIGGER refuse_membership BEFORE INSERT ON memberships "
                        "FOR EACH ROW EXECUTE FUNCTION refuse_membership()")
                  .ok());
  auto u = store().SCIMCreateUser(ctx(), tenant, "", "new@example.test", "New", "viewer", "admin");
  ASSERT_FALSE(u.ok());
  // Only the prefix is looked for, since what follows it is the database's own wording.
  EXPECT_NE(u.error().message().find("insert scim membership: "), std::string::npos) << u.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = $1", "new@example.test"), 0);

  // Nor does a failed reactivation activate anyone.
  const test::SeededUser former = seed_user({.tenant = tenant, .email = "former@example.test"});
  // This user is seeded without a role, as the trigger above is still in place and would refuse a
  // membership row.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_active = false WHERE id = $1", former.id).ok());
  EXPECT_FALSE(store().SCIMCreateUser(ctx(), tenant, "", "former@example.test", "Back", "viewer", "admin").ok());
  // Two columns are checked because reactivation sets both: is_active must still be false, and
  // idp_issuer must not have become 'scim'.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND NOT is_active AND idp_issuer IS NULL", former.id.str()),
            1);
}

// Checks order, page limits and the address filter against one tenant with three users.
TEST_F(SCIMStoreTest, ListUsersPagesByAddress) {
  const UUID tenant = seed_tenant();
  // Seeded out of alphabetical order, so insertion order cannot pass for sorting by address.
  for (const char* e : {"c@example.test", "a@example.test", "b@example.test"})
    seed_user({.tenant = tenant, .email = e});
  seed_user({.email = "elsewhere@example.test"});

  struct Case {
    std::optional<std::string> email;
    int64_t start, count;
    std::vector<std::string> want;
    int64_t total;
  };
  // The start index counts from 1: start 3 with count 2 leaves only the third user, and start 4
  // gives an empty page that still reports a total of 3. Start 0 is taken as 1. An empty filter
  // address matches nobody, unlike nullopt, which does not filter.
  const Case cases[] = {
      {std::nullopt, 1, 2, {"a@example.test", "b@example.test"}, 3},
      {std::nullopt, 3, 2, {"c@example.test"}, 3},
      {std::nullopt, 4, 2, {}, 3},
      {std::nullopt, 0, 100, {"a@example.test", "b@example.test", "c@example.test"}, 3},
      {"b@example.test", 1, 100, {"b@example.test"}, 1},
      {"B@Example.test", 1, 100, {"b@example.test"}, 1},
      {"elsewhere@example.test", 1, 100, {}, 0},
      {"", 1, 100, {}, 0},
  };
  for (const Case& c : cases) {
    const std::string what = c.email.value_or("(all)") + " from " + std::to_string(c.start);
    auto page = store().SCIMListUsers(ctx(), tenant, c.email, c.start, c.count);
    ASSERT_TRUE(page.ok()) << what << ": " << page.error().message();
    std::vector<std::string> got;
    for (const SCIMUser& u : page->Items) got.push_back(u.Email);
    EXPECT_EQ(got, c.want) << what;
    // The total counts the users that match, not those on the page: the first case returns two and
    // reports three.
    EXPECT_EQ(page->Total, c.total) << what;
  }
  // A user without membership reads as viewer.
  auto page = store().SCIMListUsers(ctx(), tenant, "a@example.test", 1, 1);
  // The size is asserted together with the result because Items[0] is read next; indexing an empty
  // page would be undefined.
  ASSERT_TRUE(page.ok() && page->Items.size() == 1);
  EXPECT_EQ(page->Items[0].Role, "viewer");
}

// Checks the two limits on changing a user, the token's role and the tenant, then what a permitted
// change and a repeated deletion do.
TEST_F(SCIMStoreTest, PatchAndDeleteStayInTheTenantAndUnderTheToken) {
  const UUID tenant = seed_tenant();
  const test::SeededUser admin = seed_user({.tenant = tenant, .email = "admin@example.test", .role = "admin"});
  const test::SeededUser op = seed_user({.tenant = tenant, .email = "op@example.test", .role = "operator"});
  const test::SeededUser stranger = seed_user({.email = "stranger@example.test", .role = "viewer"});
  // The session is open, with both expiries an hour ahead and revoked_at unset. The later count of
  // zero open sessions can therefore come only from the deactivation.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO sessions (user_id, tenant_id, refresh_hash, expires_at, idle_expires_at) "
                               "VALUES ($1, $2, 'h-op', now() + interval '1 hour', now() + interval '1 hour')",
                               op.id, tenant)
                  .ok());

  // Neither a change nor a no-op reaches a user above the token.
  for (std::optional<bool> active : {std::optional<bool>(false), std::optional<bool>()}) {
    // The first pass asks for deactivation; the second asks for nothing, with no active flag and
    // an empty name. Both are refused, so a no-op cannot be used to read a user above the token.
    auto p = store().SCIMPatchUser(ctx(), tenant, admin.id, active, "", "operator");
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(is(p.error(), scim::ErrUserRoleExceedsToken));
  }
  EXPECT_TRUE(is(store().SCIMDeleteUser(ctx(), tenant, admin.id, "viewer").error(), scim::ErrUserRoleExceedsToken));
  // Covers both patches and the deletion above: after three refused calls the administrator is
  // still active.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND is_active", admin.id.str()), 1);

  // Another tenant's user is not found and stays active.
  auto away = store().SCIMDeleteUser(ctx(), tenant, stranger.id, "admin");
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error().message(), "user not found");
  EXPECT_TRUE(is(away.error(), scim::ErrSCIMNotFound));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND is_active", stranger.id.str()), 1);

  // An unset flag and an empty name both mean "leave as is", so the seeded name survives and no
  // name change is reported.
  auto same = store().SCIMPatchUser(ctx(), tenant, op.id, std::nullopt, "", "operator");
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->User.DisplayName, "Name of op@example.test");
  EXPECT_FALSE(same->DisplayNameChanged);

  // An operator token may change an operator; only a role beyond the token's is refused.
  auto renamed = store().SCIMPatchUser(ctx(), tenant, op.id, false, "Operator Olga", "operator");
  ASSERT_TRUE(renamed.ok()) << renamed.error().message();
  EXPECT_FALSE(renamed->User.IsActive);
  EXPECT_EQ(renamed->User.DisplayName, "Operator Olga");
  EXPECT_TRUE(renamed->DisplayNameChanged);
  // Deactivation ends the sessions, so taking the account up again does
  // not bring them back.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = $1 AND revoked_at IS NULL", op.id.str()), 0);
  // Deleting again is no error.
  for (int i = 0; i < 2; ++i) {
    // The patch above has already deactivated the user, so even the first pass deletes an inactive
    // account.
    auto d = store().SCIMDeleteUser(ctx(), tenant, op.id, "operator");
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_FALSE(d->IsActive);
  }
}

// Follows groups through creation, membership, reading and listing, with a second tenant that must
// neither see nor change them.
TEST_F(SCIMStoreTest, GroupsAreKeptPerTenant) {
  const UUID tenant = seed_tenant();
  const UUID other = seed_tenant();
  auto none = store().SCIMListGroups(ctx(), tenant, std::nullopt, 1, 100);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->Items.empty());
  EXPECT_EQ(none->Total, 0);

  auto ops = store().SCIMCreateGroup(ctx(), tenant, "okta-17", "Operators", "operator");
  ASSERT_TRUE(ops.ok()) << ops.error().message();
  EXPECT_EQ(ops->ExternalID, "okta-17");
  // A default TimePoint would mean that the creation returned the group without its stored time.
  EXPECT_NE(ops->CreatedAt, TimePoint{});
  ASSERT_TRUE(store().SCIMCreateGroup(ctx(), tenant, "", "Admins", "admin").ok());
  ASSERT_TRUE(store().SCIMCreateGroup(ctx(), other, "", "Operators", "operator").ok());
  // The external id differs from that of the first "Operators" group, so the name alone causes the
  // duplicate. The other tenant could use the same name just before.
  auto twice = store().SCIMCreateGroup(ctx(), tenant, "", "Operators", "operator");
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(is(twice.error(), scim::ErrSCIMDuplicate));

  // Zed is created and later added before Amy, yet the read expects Amy first: members are ordered
  // by address, not by joining.
  const SCIMUser zed = provisioned(tenant, "zed@example.test");
  const SCIMUser amy = provisioned(tenant, "amy@example.test");
  auto patched = store().SCIMPatchGroupMembers(ctx(), tenant, ops->ID, {zed.ID, amy.ID}, {}, "admin");
  ASSERT_TRUE(patched.ok()) << patched.error().message();
  EXPECT_EQ(patched->Added, 2);

  auto read = store().SCIMGetGroup(ctx(), tenant, ops->ID);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->ExternalID, "okta-17");
  EXPECT_EQ(read->Role, "operator");
  EXPECT_EQ(read->CreatedAt, ops->CreatedAt);
  EXPECT_GE(read->UpdatedAt, read->CreatedAt);
  // The two member lists run in parallel, so position 0 is Amy in both. Sorting one without the
  // other would pair ids with the wrong addresses.
  EXPECT_EQ(read->MemberIDs, (std::vector<UUID>{amy.ID, zed.ID}));
  EXPECT_EQ(read->MemberEmails, (std::vector<std::string>{"amy@example.test", "zed@example.test"}));

  // Groups are sorted by name, so start 2 with count 1 skips "Admins" and returns "Operators",
  // while the total stays 2.
  auto page = store().SCIMListGroups(ctx(), tenant, std::nullopt, 2, 1);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].DisplayName, "Operators");
  EXPECT_EQ(page->Items[0].MemberIDs.size(), 2u);

  // Another tenant's group is not there for this one.
  EXPECT_TRUE(is(store().SCIMGetGroup(ctx(), other, ops->ID).error(), scim::ErrSCIMNotFound));
  auto gone = store().SCIMDeleteGroup(ctx(), other, ops->ID, "admin");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "group not found");
  auto patchAway = store().SCIMPatchGroupMembers(ctx(), other, ops->ID, {zed.ID}, {}, "admin");
  ASSERT_FALSE(patchAway.ok());
  EXPECT_EQ(patchAway.error().message(), "group not found");
  // The other tenant's attempt to delete this group has failed, so its owner must still find it.
  EXPECT_TRUE(store().SCIMGetGroup(ctx(), tenant, ops->ID).ok());
}

TEST_F(SCIMStoreTest, AGroupFilterNarrowsTheListAndItsTotal) {
  const UUID tenant = seed_tenant();
  const UUID other = seed_tenant();
  // Admins sorts first: an unfiltered answer would lead with it.
  ASSERT_TRUE(store().SCIMCreateGroup(ctx(), tenant, "okta-1", "Admins", "admin").ok());
  ASSERT_TRUE(store().SCIMCreateGroup(ctx(), tenant, "okta-2", "Viewers", "viewer").ok());
  ASSERT_TRUE(store().SCIMCreateGroup(ctx(), tenant, "", "Sales", "viewer").ok());
  // Same name and external id as a group of the first tenant. A filter that forgot the tenant
  // would return two groups for "Viewers" or "okta-2".
  ASSERT_TRUE(store().SCIMCreateGroup(ctx(), other, "okta-2", "Viewers", "viewer").ok());

  using Attribute = scim::SCIMGroupFilter::Attribute;
  struct Case {
    Attribute on;
    std::string value;
    std::vector<std::string> names;
  };
  // Display names match as a whole regardless of case, so "Viewer" finds nothing, and "%" is an
  // ordinary character, not a pattern. External ids match case and all. An empty external id does
  // not find "Sales", which has none.
  const Case cases[] = {
      {Attribute::DisplayName, "Viewers", {"Viewers"}},
      {Attribute::DisplayName, "VIEWERS", {"Viewers"}},
      {Attribute::DisplayName, "Viewer", {}},
      {Attribute::DisplayName, "%", {}},
      {Attribute::DisplayName, "", {}},
      {Attribute::ExternalID, "okta-2", {"Viewers"}},
      {Attribute::ExternalID, "OKTA-2", {}},
      {Attribute::ExternalID, "", {}},
  };
  for (const Case& c : cases) {
    auto page = store().SCIMListGroups(ctx(), tenant, scim::SCIMGroupFilter{c.on, c.value}, 1, 100);
    ASSERT_TRUE(page.ok()) << c.value << ": " << page.error().message();
    std::vector<std::string> names;
    for (const auto& g : page->Items) {
      EXPECT_EQ(g.TenantID, tenant) << c.value;
      names.push_back(g.DisplayName);
    }
    EXPECT_EQ(names, c.names) << c.value;
    // The total has to be narrowed by the filter too; a client paging by an unfiltered total would
    // ask for pages that do not exist.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.names.size())) << c.value;
  }
  auto all = store().SCIMListGroups(ctx(), tenant, std::nullopt, 1, 100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Total, 3);
}

// Moves users in and out of groups and checks after each step the membership role, the count of
// changed members and the reported role changes. Deleting a group is then checked to have the same
// effect as leaving it.
TEST_F(SCIMStoreTest, RolesFollowTheGroups) {
  const UUID tenant = seed_tenant();
  const UUID other = seed_tenant();
  auto group = [&](const std::string& name, const std::string& role) {
    auto g = store().SCIMCreateGroup(ctx(), tenant, "", name, role);
    EXPECT_TRUE(g.ok()) << name << ": " << (g.ok() ? "" : g.error().message());
    return g.ok() ? g->ID : UUID();
  };
  const UUID admins = group("Admins", "admin");
  const UUID operators = group("Operators", "operator");
  const UUID auditors = group("Auditors", "auditor");

  const SCIMUser sam = provisioned(tenant, "sam@example.test");
  const SCIMUser boss = provisioned(tenant, "boss@example.test", "admin");
  const test::SeededUser local = seed_user({.tenant = tenant, .email = "local@example.test", .role = "operator"});
  const test::SeededUser owner = seed_user({.tenant = tenant, .email = "owner@example.test", .role = "owner"});
  // Marked as provisioned by SCIM so that the role owner itself is what protects this user;
  // otherwise the steps would only repeat the case of the local user.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET idp_issuer = 'scim' WHERE id = $1", owner.id).ok());
  const test::SeededUser stranger = seed_user({.tenant = other, .email = "stranger@example.test", .role = "viewer"});
  // A well-formed id that belongs to no user created here, so it gets past parsing and reaches the
  // store's handling of unknown members.
  const UUID nobody = *UUID::parse("00000000-0000-4000-8000-000000000001");

  struct Step {
    const char* what;
    bool add;
    UUID group;
    UUID user;
    std::string token;
    int changed;       // members added or removed
    std::string want;  // the user's role afterwards
  };
  // The steps depend on their order, each starting from the groups and roles the earlier ones
  // left. Sam goes from viewer to operator, then admin, back to operator on leaving Admins, and to
  // viewer with no group left. A new step has to fit the state at its position.
  const Step steps[] = {
      {"joins operators", true, operators, sam.ID, "admin", 1, "operator"},
      {"joins admins too: the highest counts", true, admins, sam.ID, "admin", 1, "admin"},
      {"joins again: nothing changes", true, admins, sam.ID, "admin", 0, "admin"},
      {"leaves admins", false, admins, sam.ID, "admin", 1, "operator"},
      {"leaves operators: no group, viewer", false, operators, sam.ID, "admin", 1, "viewer"},
      {"an operator token gives no more than operator", true, admins, sam.ID, "operator", 1, "operator"},
      {"leaves admins again", false, admins, sam.ID, "admin", 1, "viewer"},
      {"nor auditor, which is no part of operator", true, auditors, sam.ID, "operator", 1, "viewer"},
      {"leaves auditors", false, auditors, sam.ID, "admin", 1, "viewer"},
      {"a viewer token leaves an admin as it is", true, operators, boss.ID, "viewer", 1, "admin"},
      {"a member not from SCIM keeps its role", true, admins, local.id, "admin", 1, "operator"},
      {"and keeps it on leaving", false, admins, local.id, "admin", 1, "operator"},
      {"an owner keeps the owner role", true, operators, owner.id, "admin", 1, "owner"},
      {"also on leaving", false, operators, owner.id, "admin", 1, "owner"},
      {"another tenant's user is passed over", true, admins, stranger.id, "admin", 0, "viewer"},
      {"an unknown id is passed over", true, admins, nobody, "admin", 0, ""},
  };
  for (const Step& s : steps) {
    // The stranger's role lives in the other tenant; read in this one it would be "" and could not
    // show that it stayed viewer.
    const UUID userTenant = s.user == stranger.id ? other : tenant;
    // Has to be read before the call, as it supplies the From value of the expected role change.
    const std::string before = roleOf(s.user, userTenant);
    const std::vector<UUID> ids{s.user};
    auto r = s.add ? store().SCIMPatchGroupMembers(ctx(), tenant, s.group, ids, {}, s.token)
                   : store().SCIMPatchGroupMembers(ctx(), tenant, s.group, {}, ids, s.token);
    ASSERT_TRUE(r.ok()) << s.what << ": " << r.error().message();
    EXPECT_EQ(s.add ? r->Added : r->Removed, s.changed) << s.what;
    EXPECT_EQ(roleOf(s.user, userTenant), s.want) << s.what;
    // Exactly the roles that moved are reported.
    std::vector<scim::SCIMRoleChange> want;
    // At most one change is expected, since each step names one user. Joining Operators as a
    // viewer gives viewer to operator; joining Admins a second time gives none.
    if (before != s.want) want.push_back({s.user, before, s.want});
    // Asserted, not merely expected, because the loop below indexes the reported changes by the
    // expected size.
    ASSERT_EQ(r->RoleChanges.size(), want.size()) << s.what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r->RoleChanges[i].UserID, want[i].UserID) << s.what;
      EXPECT_EQ(r->RoleChanges[i].From, want[i].From) << s.what;
      EXPECT_EQ(r->RoleChanges[i].To, want[i].To) << s.what;
    }
  }
  // An admin token grants auditor: Sam, back in Auditors, becomes one.
  auto aud = store().SCIMPatchGroupMembers(ctx(), tenant, auditors, {sam.ID}, {}, "admin");
  ASSERT_TRUE(aud.ok());
  ASSERT_EQ(aud->RoleChanges.size(), 1u);
  EXPECT_EQ(aud->RoleChanges[0].From, "viewer");
  EXPECT_EQ(aud->RoleChanges[0].To, "auditor");
  // Passing a user over must also leave no member row, which the unchanged role alone would not
  // reveal.
  EXPECT_EQ(count("SELECT count(*) FROM scim_group_members WHERE user_id = $1", stranger.id.str()), 0);

  // Deleting a group works its former members out again without it.
  ASSERT_TRUE(store().SCIMPatchGroupMembers(ctx(), tenant, admins, {sam.ID}, {}, "admin").ok());
  // Sam is now in Auditors and Admins, and admin outranks auditor. Once Admins is deleted, only
  // Auditors counts and the role falls to auditor, not to viewer.
  EXPECT_EQ(roleOf(sam.ID, tenant), "admin");
  auto gone = store().SCIMDeleteGroup(ctx(), tenant, admins, "admin");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_EQ(roleOf(sam.ID, tenant), "auditor");
  // The result still describes the group after its row is gone, so the caller can tell what was
  // deleted.
  EXPECT_EQ(gone->Group.DisplayName, "Admins");
  EXPECT_TRUE(is(store().SCIMGetGroup(ctx(), tenant, admins).error(), scim::ErrSCIMNotFound));
  EXPECT_EQ(count("SELECT count(*) FROM scim_group_members WHERE group_id = $1", admins.str()), 0);
}

}  // namespace
}  // namespace pellomar::authifadapter
