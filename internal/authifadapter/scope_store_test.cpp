// Per-database scopes over a migrated database: the access check, the
// replacement of a member's rows in one transaction, and the page's list.
#include "internal/authifadapter/scope_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/authifadapter/store_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::IdentityDB;
using testing::raceAgainstHeldLock;
using testing::SeededUser;
using testing::seedUser;

class Scopes : public IdentityDB {
 protected:
  void SetUp() override {
    IdentityDB::SetUp();
    if (HasFatalFailure()) return;
    auto o = seedUser(pool(), ctx(), "owner@example.com", "h", "owner");
    ASSERT_TRUE(o.ok()) << o.error().message();
    owner = *o;
    auto m = seedUser(pool(), ctx(), "op@example.com", "h", "operator", owner.tenant);
    ASSERT_TRUE(m.ok());
    member = *m;
  }
  ScopeStore store() { return ScopeStore(pool()); }
  UUID database(const std::string& name, const std::string& lifecycle = "active", bool fixture = false,
                UUID tenant = UUID()) {
    auto id = pool().query_value<std::string>(
        ctx(),
        "INSERT INTO databases (tenant_id, name, engine, lifecycle_status, is_fixture) "
        "VALUES ($1, $2, 'postgresql', $3::database_lifecycle_status, $4) RETURNING id::text",
        (tenant.is_nil() ? owner.tenant : tenant).str(), name, lifecycle, fixture);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return *UUID::parse(*id);
  }
  bool access(const SeededUser& u, const UUID& db) {
    auto r = store().HasDatabaseAccess(ctx(), u.id, owner.tenant, db);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() && *r;
  }
  std::vector<UUID> scopeIDs(const SeededUser& u) {
    std::vector<UUID> out;
    auto rows = store().ListUserScopes(ctx(), u.id, owner.tenant);
    EXPECT_TRUE(rows.ok());
    for (const auto& s : *rows) {
      EXPECT_EQ(s.ScopeType, "database");
      out.push_back(s.ScopeID);
    }
    return out;
  }

  SeededUser owner, member;
};

TEST_F(Scopes, AccessIsGlobalUntilNarrowed) {
  ScopeStore s = store();
  const UUID a = database("alpha"), b = database("bravo"), c = database("charlie");
  const UUID nowhere = *UUID::random();

  // No rows: every id, also one that names no database.
  for (const UUID& db : {a, b, c, nowhere}) EXPECT_TRUE(access(member, db));

  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {b, a}).ok());
  ASSERT_TRUE(s.SetUserScopes(ctx(), owner.id, owner.tenant, {a}).ok());
  struct Case {
    const SeededUser* who;
    UUID db;
    bool want;
  };
  const Case cases[] = {
      {&member, a, true},
      {&member, b, true},
      {&member, c, false},
      {&member, nowhere, false},
      // The role plays no part: an owner is narrowed like anyone.
      {&owner, a, true},
      {&owner, b, false},
  };
  for (const Case& k : cases) EXPECT_EQ(access(*k.who, k.db), k.want) << k.who->email << " " << k.db.str();

  // Rows of one tenant say nothing about another.
  auto elsewhere = s.HasDatabaseAccess(ctx(), member.id, *UUID::random(), c);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(*elsewhere);

  // A deleted database keeps its row: the member is still narrowed, to
  // nothing that exists.
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {a}).ok());
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM databases WHERE id = $1", a.str()).ok());
  EXPECT_EQ(scopeIDs(member), std::vector<UUID>{a});
  EXPECT_FALSE(access(member, b));
  EXPECT_FALSE(access(member, c));

  // An empty list restores global access.
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {}).ok());
  EXPECT_TRUE(scopeIDs(member).empty());
  EXPECT_TRUE(access(member, c));
}

TEST_F(Scopes, AFailedSaveKeepsTheOldRows) {
  ScopeStore s = store();
  const UUID a = database("alpha"), b = database("bravo"), c = database("charlie");
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {c, a}).ok());
  std::vector<UUID> want = {a, c};
  std::sort(want.begin(), want.end());  // the database orders UUIDs bytewise, as UUID does
  EXPECT_EQ(scopeIDs(member), want);    // ordered by scope id

  auto dup = s.SetUserScopes(ctx(), member.id, owner.tenant, {b, b});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message().rfind("insert scope: ", 0), 0u) << dup.error().message();
  EXPECT_EQ(scopeIDs(member), want);
  EXPECT_TRUE(access(member, a));
  EXPECT_FALSE(access(member, b));

  // A save replaces the rows of that member and tenant only.
  ASSERT_TRUE(s.SetUserScopes(ctx(), owner.id, owner.tenant, {b}).ok());
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {b}).ok());
  EXPECT_EQ(scopeIDs(member), std::vector<UUID>{b});
  EXPECT_EQ(scopeIDs(owner), std::vector<UUID>{b});
}

TEST_F(Scopes, ASaveNamesAMemberAndTheTenantsDatabases) {
  ScopeStore s = store();
  const UUID a = database("alpha"), paused = database("paused", "paused");
  auto stranger = seedUser(pool(), ctx(), "x@example.com", "h", "owner");  // another tenant
  ASSERT_TRUE(stranger.ok());
  const UUID theirs = database("theirs", "active", false, stranger->tenant);
  auto noMembership = seedUser(pool(), ctx(), "nm@example.com", "h", "", owner.tenant);
  ASSERT_TRUE(noMembership.ok());
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {a}).ok());

  struct Case {
    const char* what;
    UUID user;
    std::vector<UUID> ids;
    const Sentinel* refusal;
  };
  const Case cases[] = {
      {"member of another tenant", stranger->id, {a}, &ErrMembershipNotFound},
      {"member of another tenant, cleared", stranger->id, {}, &ErrMembershipNotFound},
      {"user of the tenant without a membership", noMembership->id, {a}, &ErrMembershipNotFound},
      {"no such database", member.id, {a, *UUID::random()}, &ErrScopeDatabaseNotFound},
      {"another tenant's database", member.id, {theirs}, &ErrScopeDatabaseNotFound},
  };
  for (const Case& c : cases) {
    Status st = s.SetUserScopes(ctx(), c.user, owner.tenant, c.ids);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(is(st.error(), *c.refusal)) << c.what << ": " << st.error().message();
  }
  EXPECT_EQ(scopeIDs(member), std::vector<UUID>{a});
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM membership_scopes"), 1);
  // Any database of the tenant will do, whatever its state.
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {paused, a}).ok());
}

TEST_F(Scopes, ConcurrentSavesReplaceRatherThanMerge) {
  ScopeStore s = store();
  const UUID a = *UUID::random(), b = database("bravo");
  // A first save of the member is under way (old rows deleted, its one row
  // inserted, not committed); a second save meanwhile must wait for it and
  // replace its rows, not add to them.
  Status second = raceAgainstHeldLock(
      pool(), ctx(),
      [&](pg::Conn& c) -> Status {
        PLM_TRY(c.query(ctx(), "SELECT pg_advisory_xact_lock(hashtext('scopes:' || $1 || ':' || $2)::bigint)",
                        member.id.str(), owner.tenant.str()));
        auto n = c.exec_params(ctx(),
                               "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, scope_id) "
                               "VALUES ($1, $2, 'database', $3)",
                               member.id.str(), owner.tenant.str(), a.str());
        return n.ok() ? Status() : Status(n.error());
      },
      [&] { return s.SetUserScopes(ctx(), member.id, owner.tenant, {b}); });
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(scopeIDs(member), std::vector<UUID>{b});
}

TEST_F(Scopes, PageListAndWhatAScopedMemberSees) {
  ScopeStore s = store();
  const UUID zulu = database("zulu"), alpha = database("alpha"), mike = database("mike");
  database("paused", "paused");
  database("e2e_fixture", "active", true);
  auto other = seedUser(pool(), ctx(), "x@example.com", "h", "owner");
  database("foreign", "active", false, other->tenant);
  ASSERT_TRUE(s.SetUserScopes(ctx(), member.id, owner.tenant, {mike, zulu}).ok());

  auto list = s.ListDatabasesForScope(ctx(), member.id, owner.tenant);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  const std::vector<std::pair<std::string, bool>> want = {{"alpha", false}, {"mike", true}, {"zulu", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*list)[i].Name, want[i].first);
    EXPECT_EQ((*list)[i].Scope, want[i].second) << want[i].first;
    EXPECT_EQ((*list)[i].Engine, "postgresql");
  }
  EXPECT_EQ((*list)[0].ID, alpha);

  // The member acts on exactly the scoped databases of the tenant's list;
  // another member of the same tenant on all of them.
  std::vector<std::string> seen, seenByOwner;
  for (const auto& d : *list) {
    if (access(member, d.ID)) seen.push_back(d.Name);
    if (access(owner, d.ID)) seenByOwner.push_back(d.Name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"mike", "zulu"}));
  EXPECT_EQ(seenByOwner, (std::vector<std::string>{"alpha", "mike", "zulu"}));
}

}  // namespace
}  // namespace pellomar::authifadapter
