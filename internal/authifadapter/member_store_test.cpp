// The user administration store over a migrated database: listing,
// creating in one transaction, the last-owner rule and session revocation.
#include "internal/authifadapter/member_store.hpp"

#include <gtest/gtest.h>

#include "internal/authifadapter/session_store.hpp"
#include "internal/authifadapter/store_testing.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/pg/tx.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::raceAgainstHeldLock;
using testing::SeededUser;
using testing::seedUser;
using testing::sessionFor;

class Members : public IdentityDB {
 protected:
  MemberStore store() { return MemberStore(pool()); }
  UserStore users() { return UserStore(pool()); }
  SessionStore sessions() { return SessionStore(pool()); }
  SeededUser seed(const std::string& email, const std::string& role, UUID tenant = UUID(),
                  const std::string& hash = "$2b$10$x") {
    auto u = seedUser(pool(), ctx(), email, hash, role, tenant);
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().message());
    return *u;
  }
  void sql(const std::string& stmt, const std::string& arg) {
    auto st = pool().exec_params(ctx(), stmt, arg);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  int64_t count(const std::string& stmt, const std::string& arg) {
    auto n = pool().query_value<int64_t>(ctx(), stmt, arg);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
    return n.ok() ? *n : -1;
  }
  UUID session(const SeededUser& u) {
    auto id = sessions().CreateSession(ctx(), sessionFor(u, UUID::random()->str()));
    EXPECT_TRUE(id.ok());
    return *id;
  }
};

TEST_F(Members, ListShowsTheTenantsMembersOldestFirst) {
  MemberStore s = store();
  auto owner = seed("owner@example.com", "owner");
  auto sso = seed("sso@example.com", "viewer", owner.tenant, "");
  auto fixture = seed("e2e@example.com", "admin", owner.tenant);
  auto noMembership = seed("loose@example.com", "", owner.tenant);
  auto foreign = seed("foreign@example.com", "admin");
  sql("UPDATE users SET is_fixture = true WHERE id = $1", fixture.id.str());
  sql("UPDATE users SET last_login_at = '2024-05-01 10:00:00+00', created_at = now() + interval '1 hour', "
      "is_active = false WHERE id = $1",
      sso.id.str());
  // A membership in another tenant does not make a user a member here.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(), "INSERT INTO memberships (user_id, tenant_id, role) VALUES ($1, $2, 'admin')",
                               foreign.id.str(), owner.tenant.str())
                  .ok());

  auto list = s.ListMembers(ctx(), owner.tenant);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const MemberUser& a = (*list)[0];
  EXPECT_EQ(a.ID, owner.id);
  EXPECT_EQ(a.Email, "owner@example.com");
  EXPECT_EQ(a.DisplayName, "Name of owner@example.com");
  EXPECT_EQ(a.Role, "owner");
  EXPECT_TRUE(a.IsActive);
  EXPECT_TRUE(a.HasPassword);
  EXPECT_FALSE(a.LastLoginAt.has_value());
  const MemberUser& b = (*list)[1];
  EXPECT_EQ(b.ID, sso.id);
  EXPECT_FALSE(b.HasPassword);
  EXPECT_FALSE(b.IsActive);
  ASSERT_TRUE(b.LastLoginAt.has_value());
  EXPECT_EQ(*b.LastLoginAt, base::TimePoint(std::chrono::seconds(1714557600)));
  EXPECT_GT(b.CreatedAt, a.CreatedAt);
  (void)noMembership;

  // An empty password hash is no password either.
  sql("UPDATE users SET password_hash = '' WHERE id = $1", owner.id.str());
  EXPECT_FALSE((*s.ListMembers(ctx(), owner.tenant))[0].HasPassword);
}

TEST_F(Members, CreateLocalUserWritesBothRowsOrNone) {
  MemberStore s = store();
  auto owner = seed("owner@example.com", "owner");

  auto id = s.CreateLocalUser(ctx(), owner.tenant, "new@example.com", "Neu", "$2b$10$h", "operator", false);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto row = pool().query(ctx(),
                          "SELECT u.tenant_id::text, u.email, u.display_name, u.password_hash, u.is_active, "
                          "u.is_fixture, m.role FROM users u JOIN memberships m ON m.user_id = u.id "
                          "AND m.tenant_id = u.tenant_id WHERE u.id = $1",
                          id->str());
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_EQ(row->size(), 1);
  EXPECT_EQ(*row->get<std::string>(0, 0), owner.tenant.str());
  EXPECT_EQ(*row->get<std::string>(0, 1), "new@example.com");
  EXPECT_EQ(*row->get<std::string>(0, 2), "Neu");
  EXPECT_EQ(*row->get<std::string>(0, 3), "$2b$10$h");
  EXPECT_TRUE(*row->get<bool>(0, 4));
  EXPECT_FALSE(*row->get<bool>(0, 5));
  EXPECT_EQ(*row->get<std::string>(0, 6), "operator");

  // A fixture with no password: stored flagged, the hash as NULL, and never listed.
  auto fx = s.CreateLocalUser(ctx(), owner.tenant, "fx@example.com", "", "", "viewer", true);
  ASSERT_TRUE(fx.ok()) << fx.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1 AND is_fixture AND password_hash IS NULL", fx->str()), 1);
  EXPECT_EQ(s.ListMembers(ctx(), owner.tenant)->size(), 2u);

  // The membership insert fails (the role is longer than its column) after
  // the user row went in: the transaction leaves neither.
  auto broken = s.CreateLocalUser(ctx(), owner.tenant, "half@example.com", "", "h", std::string(21, 'r'), false);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("insert membership: ", 0), 0u) << broken.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = $1", "half@example.com"), 0);

  struct Case {
    std::string email, role, prefix;
  };
  const Case cases[] = {
      {"", "viewer", "create local user: email is required"},
      {"x@example.com", "", "create local user: role is required"},
      {"new@example.com", "viewer", "insert user: "},  // unique over all tenants
      {std::string(256, 'e'), "viewer", "insert user: "},
  };
  for (const Case& c : cases) {
    auto r = s.CreateLocalUser(ctx(), owner.tenant, c.email, "", "h", c.role, false);
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // The address is unique over all tenants; the driver's text says so.
  auto other = seed("other@example.com", "owner");
  auto dup = s.CreateLocalUser(ctx(), other.tenant, "new@example.com", "", "h", "viewer", false);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find("duplicate"), std::string::npos) << dup.error().message();
}

TEST_F(Members, ChangesStayInsideTheTenant) {
  MemberStore s = store();
  auto owner = seed("owner@example.com", "owner");
  auto op = seed("op@example.com", "operator", owner.tenant);
  auto foreign = seed("foreign@example.com", "operator");
  const UUID nobody = *UUID::random();

  for (const UUID& u : {foreign.id, nobody}) {
    EXPECT_TRUE(is(s.UpdateMembershipRole(ctx(), u, owner.tenant, "admin").error(), ErrUserNotFound));
    EXPECT_TRUE(is(s.SetUserActive(ctx(), owner.tenant, u, false).error(), ErrUserNotFound));
    EXPECT_TRUE(is(s.DeleteUser(ctx(), owner.tenant, u).error(), ErrUserNotFound));
    EXPECT_TRUE(s.RevokeUserSessions(ctx(), owner.tenant, u).ok());  // zero rows is no error
  }
  EXPECT_EQ(*users().GetMembershipRole(ctx(), foreign.id, foreign.tenant), "operator");
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1", foreign.id.str()));

  ASSERT_TRUE(s.UpdateMembershipRole(ctx(), op.id, owner.tenant, "auditor").ok());
  EXPECT_EQ(*users().GetMembershipRole(ctx(), op.id, owner.tenant), "auditor");
  ASSERT_TRUE(s.SetUserActive(ctx(), owner.tenant, op.id, false).ok());
  EXPECT_FALSE(*pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1", op.id.str()));
  ASSERT_TRUE(s.SetUserActive(ctx(), owner.tenant, op.id, true).ok());
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1", op.id.str()));
}

TEST_F(Members, TheLastActiveOwnerStays) {
  MemberStore s = store();
  auto owner = seed("owner@example.com", "owner");
  auto second = seed("second@example.com", "owner", owner.tenant);
  auto admin = seed("admin@example.com", "admin", owner.tenant);

  // Two active owners: one may go.
  ASSERT_TRUE(s.SetUserActive(ctx(), owner.tenant, second.id, false).ok());
  // A disabled owner does not count, so the remaining one is the last.
  EXPECT_TRUE(is(s.UpdateMembershipRole(ctx(), owner.id, owner.tenant, "admin").error(), ErrLastOwner));
  EXPECT_TRUE(is(s.SetUserActive(ctx(), owner.tenant, owner.id, false).error(), ErrLastOwner));
  EXPECT_TRUE(is(s.DeleteUser(ctx(), owner.tenant, owner.id).error(), ErrLastOwner));
  // Nor does a fixture account.
  auto fixture = seed("e2e@example.com", "owner", owner.tenant);
  sql("UPDATE users SET is_fixture = true WHERE id = $1", fixture.id.str());
  EXPECT_TRUE(is(s.DeleteUser(ctx(), owner.tenant, owner.id).error(), ErrLastOwner));
  EXPECT_EQ(*users().GetMembershipRole(ctx(), owner.id, owner.tenant), "owner");

  // What keeps the owner an owner is allowed, and so is any change of the others.
  EXPECT_TRUE(s.UpdateMembershipRole(ctx(), owner.id, owner.tenant, "owner").ok());
  EXPECT_TRUE(s.SetUserActive(ctx(), owner.tenant, owner.id, true).ok());
  EXPECT_TRUE(s.UpdateMembershipRole(ctx(), second.id, owner.tenant, "viewer").ok());
  EXPECT_TRUE(s.SetUserActive(ctx(), owner.tenant, admin.id, false).ok());
  EXPECT_TRUE(s.DeleteUser(ctx(), owner.tenant, second.id).ok());

  // With a second active owner again, the first may be demoted.
  ASSERT_TRUE(s.UpdateMembershipRole(ctx(), admin.id, owner.tenant, "owner").ok());
  ASSERT_TRUE(s.SetUserActive(ctx(), owner.tenant, admin.id, true).ok());
  EXPECT_TRUE(s.UpdateMembershipRole(ctx(), owner.id, owner.tenant, "admin").ok());
  EXPECT_TRUE(is(s.DeleteUser(ctx(), owner.tenant, admin.id).error(), ErrLastOwner));
}

TEST_F(Members, ConcurrentDemotionsLeaveAnOwner) {
  MemberStore s = store();
  auto a = seed("a@example.com", "owner");
  auto b = seed("b@example.com", "owner", a.tenant);

  // Another demotion is under way: it holds the tenant's member lock and has
  // demoted a, not yet committed. Demoting b meanwhile must wait for it and
  // then see that b is the last owner; a check that ran beside it would
  // still see a as an owner and let both go.
  Status second = raceAgainstHeldLock(
      pool(), ctx(),
      [&](pg::Conn& c) -> Status {
        PLM_TRY(c.query(ctx(), "SELECT pg_advisory_xact_lock(hashtext('members:' || $1)::bigint)", a.tenant.str()));
        auto n = c.exec_params(ctx(), "UPDATE memberships SET role = 'admin' WHERE user_id = $1", a.id.str());
        return n.ok() ? Status() : Status(n.error());
      },
      [&] { return s.UpdateMembershipRole(ctx(), b.id, a.tenant, "admin"); });
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is(second.error(), ErrLastOwner)) << second.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM memberships WHERE tenant_id = $1 AND role = 'owner'", a.tenant.str()), 1);
}

TEST_F(Members, OwnerRoleAndLastAdminRulesAreDecidedUnderTheLock) {
  MemberStore s = store();
  auto owner = seed("owner@example.com", "owner");
  auto a1 = seed("a1@example.com", "admin", owner.tenant);
  auto a2 = seed("a2@example.com", "admin", owner.tenant);
  auto op = seed("op@example.com", "operator", owner.tenant);

  // Someone who is not an owner may neither grant the owner role nor touch
  // an owner's role; an owner may.
  EXPECT_TRUE(is(s.UpdateMembershipRole(ctx(), op.id, owner.tenant, "owner", false).error(), ErrOwnerRole));
  EXPECT_TRUE(is(s.UpdateMembershipRole(ctx(), owner.id, owner.tenant, "viewer", false).error(), ErrOwnerRole));
  EXPECT_TRUE(s.UpdateMembershipRole(ctx(), op.id, owner.tenant, "viewer", false).ok());

  // An owner promotes the operator while an admin's demotion of it waits:
  // the admin's change must see the promotion and be refused.
  Status demote = raceAgainstHeldLock(
      pool(), ctx(),
      [&](pg::Conn& c) -> Status {
        PLM_TRY(c.query(ctx(), "SELECT pg_advisory_xact_lock(hashtext('members:' || $1)::bigint)", owner.tenant.str()));
        auto n = c.exec_params(ctx(), "UPDATE memberships SET role = 'owner' WHERE user_id = $1", op.id.str());
        return n.ok() ? Status() : Status(n.error());
      },
      [&] { return s.UpdateMembershipRole(ctx(), op.id, owner.tenant, "viewer", false); });
  EXPECT_TRUE(is(demote.error(), ErrOwnerRole)) << (demote.ok() ? "ok" : demote.error().message());
  EXPECT_EQ(*users().GetMembershipRole(ctx(), op.id, owner.tenant), "owner");

  // Two admins, two deletions at once: the second one sees the first and
  // keeps the last admin.
  Status second = raceAgainstHeldLock(
      pool(), ctx(),
      [&](pg::Conn& c) -> Status {
        PLM_TRY(c.query(ctx(), "SELECT pg_advisory_xact_lock(hashtext('members:' || $1)::bigint)", owner.tenant.str()));
        auto n = c.exec_params(ctx(), "DELETE FROM users WHERE id = $1", a1.id.str());
        return n.ok() ? Status() : Status(n.error());
      },
      [&] { return s.DeleteUser(ctx(), owner.tenant, a2.id, true); });
  EXPECT_TRUE(is(second.error(), ErrLastAdmin)) << (second.ok() ? "ok" : second.error().message());
  EXPECT_TRUE(users().GetUserByID(ctx(), a2.id).ok());
  // Without the rule (other callers) the deletion goes ahead.
  EXPECT_TRUE(s.DeleteUser(ctx(), owner.tenant, a2.id).ok());
}

TEST_F(Members, RevokeAndDelete) {
  MemberStore s = store();
  auto owner = seed("owner@example.com", "owner");
  auto op = seed("op@example.com", "operator", owner.tenant);
  const UUID open1 = session(op), open2 = session(op), mine = session(owner);
  const UUID old = session(op);
  ASSERT_TRUE(sessions().RevokeSession(ctx(), old).ok());
  const TimePoint oldRevoked = *sessions().GetSession(ctx(), old)->RevokedAt;

  ASSERT_TRUE(s.RevokeUserSessions(ctx(), owner.tenant, op.id).ok());
  EXPECT_TRUE(sessions().GetSession(ctx(), open1)->RevokedAt.has_value());
  EXPECT_TRUE(sessions().GetSession(ctx(), open2)->RevokedAt.has_value());
  EXPECT_FALSE(sessions().GetSession(ctx(), mine)->RevokedAt.has_value());
  EXPECT_EQ(*sessions().GetSession(ctx(), old)->RevokedAt, oldRevoked);  // already revoked: untouched

  // A user named by an approval request cannot be deleted; the account stays.
  sql("INSERT INTO approval_requests (tenant_id, requester_id, action, resource_type, resource_id) "
      "SELECT tenant_id, id, 'restore', 'database', 'x' FROM users WHERE id = $1",
      op.id.str());
  auto refused = s.DeleteUser(ctx(), owner.tenant, op.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("delete user: ", 0), 0u) << refused.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1", op.id.str()), 1);

  sql("DELETE FROM approval_requests WHERE requester_id = $1", op.id.str());
  sql("INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_id) "
      "SELECT id, tenant_id, gen_random_uuid() FROM users WHERE id = $1",
      op.id.str());
  ASSERT_TRUE(s.DeleteUser(ctx(), owner.tenant, op.id).ok());
  for (const char* t :
       {"memberships WHERE user_id", "sessions WHERE user_id", "membership_scopes WHERE membership_user_id"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + t + " = $1", op.id.str()), 0) << t;
  }
  EXPECT_TRUE(is(s.DeleteUser(ctx(), owner.tenant, op.id).error(), ErrUserNotFound));
}

}  // namespace
}  // namespace pellomar::authifadapter
