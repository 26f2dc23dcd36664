// The per-database scope page and its save route through the route table
// over a migrated database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "internal/api/identity/users.hpp"
#include "internal/api/identity/users_testing.hpp"
#include "internal/authifadapter/scope_store.hpp"

namespace pellomar::api {
namespace {

using authifadapter::testing::SeededUser;
using testing::adminAudit;
using testing::Answer;
using testing::Browser;
using testing::plain;

// Tests share one tenant: owner signs in and administers it, op is the member whose scopes are
// changed. Databases are inserted straight into the table, saves go through the route, and
// stored() reads the result back from the store.
class ScopeRoutes : public testing::UserRoutesTest {
 protected:
  void SetUp() override {
    UserRoutesTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the seeding would run on a half-built fixture.
    if (HasFatalFailure()) return;
    owner = seed("owner@example.com", "owner");
    // op joins the owner's tenant, so the owner has to be seeded first.
    op = member("op@example.com", "operator", owner.tenant);
  }
  // Returns the new id as text, ready to compare with page markup and posted values. The defaults
  // give a database the page lists; another lifecycle or the fixture flag gives one it hides.
  std::string database(const std::string& name, const std::string& engine = "postgresql",
                       const std::string& lifecycle = "active", bool fixture = false) {
    auto id =
        pool().query_value<std::string>(ctx(),
                                        "INSERT INTO databases (tenant_id, name, engine, lifecycle_status, is_fixture) "
                                        "VALUES ($1, $2, $3, $4::database_lifecycle_status, $5) RETURNING id::text",
                                        owner.tenant.str(), name, engine, lifecycle, fixture);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return *id;
  }
  std::string pageOf(const SeededUser& u) { return "/admin/scopes?user_id=" + u.id.str(); }
  // Fetches the page before submitting, because the route refuses a post without a form token. The
  // ids are sent as they are, so a test can post repeated or malformed ones; query is appended to
  // the target URL and so reaches the handler apart from the body.
  Answer save(Browser& b, const SeededUser& u, const std::vector<std::string>& ids, const std::string& query = "") {
    http::Values f;
    f.set("user_id", u.id.str());
    for (const auto& id : ids) f.add("database_id", id);
    b.get(pageOf(u));
    return b.submit("/admin/scopes/save" + query, f);
  }
  // Sorted, so that callers compare sets of ids and not the order in which the store returns rows.
  // The lookup is tied to the owner's tenant whichever user is passed.
  std::vector<std::string> stored(const SeededUser& u) {
    std::vector<std::string> out;
    auto rows = core_->svc().scopes().ListUserScopes(ctx(), u.id, owner.tenant);
    EXPECT_TRUE(rows.ok());
    for (const auto& s : *rows) out.push_back(s.ScopeID.str());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Matches the checkbox markup from value to the checked attribute. False therefore means either
  // an unticked box or a database that is not on the page.
  static bool checked(const std::string& page, const std::string& id) {
    return page.find("value=\"" + id + "\" id=\"db-" + id + "\" checked") != std::string::npos;
  }

  SeededUser owner, op;
};

TEST_F(ScopeRoutes, PageNamesTheMemberAndListsTheActiveDatabases) {
  Browser b = as(owner);
  EXPECT_EQ(plain(b.get("/admin/scopes")), "user_id fehlt.");
  EXPECT_EQ(b.get("/admin/scopes").status, 400);
  Answer bad = b.get("/admin/scopes?user_id=123");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(plain(bad), "Ungültige user_id.");

  // Asked before the test inserts a database, so the page shows its empty notice and, as the next
  // check confirms, no save form.
  Answer empty = b.get(pageOf(op));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(empty.body.find("Keine aktiven Datenbanken in diesem Tenant."), std::string::npos);
  EXPECT_EQ(empty.body.find("/admin/scopes/save"), std::string::npos);

  // zulu is inserted before alpha, so the order checked below comes from sorting by name and not
  // from insertion.
  const std::string zulu = database("zulu", "mysql");
  const std::string alpha = database("alpha");
  const std::string paused = database("paused", "postgresql", "paused");
  const std::string fixture = database("e2e_fixture", "postgresql", "active", true);
  Answer page = b.get(pageOf(op));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Datenbank-Zugriff für Name of op@example.com</h2>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Rolle: <strong>operator</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("Globaler Zugriff (keine Einschränkung)"), std::string::npos);
  // A missing alpha would give npos, the largest position, and fail here. A missing zulu would
  // pass, but the mysql label below belongs to that row alone and covers it.
  EXPECT_LT(page.body.find("<strong>alpha</strong>"), page.body.find("<strong>zulu</strong>"));
  EXPECT_NE(page.body.find("<span class=\"muted small\">mysql</span>"), std::string::npos);
  EXPECT_EQ(page.body.find(paused), std::string::npos);
  EXPECT_EQ(page.body.find(fixture), std::string::npos);
  // op has no scope rows yet. That means global access, so the page ticks nothing instead of
  // ticking every box.
  EXPECT_FALSE(checked(page.body, alpha) || checked(page.body, zulu));
  EXPECT_NE(page.body.find("name=\"user_id\" value=\"" + op.id.str() + "\""), std::string::npos);
  // The top bar still shows who is signed in.
  EXPECT_NE(page.body.find(">Name of owner@example.com</a></span>"), std::string::npos);

  // Without a display name the e-mail heads the card; a user of another
  // tenant is shown without names.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET display_name = '' WHERE id = $1", op.id.str()).ok());
  EXPECT_NE(b.get(pageOf(op)).body.find("Datenbank-Zugriff für op@example.com</h2>"), std::string::npos);
  auto foreign = seed("foreign@example.com", "admin");
  // The membership lookup in the owner's tenant fails for this user, so the handler skips the name
  // lookup and leaves both name fields empty, yet still answers 200.
  Answer other = b.get(pageOf(foreign));
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("Datenbank-Zugriff für </h2>"), std::string::npos);
  EXPECT_EQ(other.body.find("foreign@example.com"), std::string::npos);

  // Banners.
  EXPECT_NE(b.get(pageOf(op) + "&result=saved").body.find("Datenbank-Zugriff wurde aktualisiert."), std::string::npos);
  EXPECT_NE(b.get(pageOf(op) + "&result=cleared").body.find("Globaler Zugriff wiederhergestellt."), std::string::npos);
  EXPECT_NE(b.get(pageOf(op) + "&error=save").body.find("Zugriff konnte nicht gespeichert werden."), std::string::npos);
  // Unknown result and error values match no branch in the handler, so both messages stay empty
  // and no banner is drawn.
  EXPECT_EQ(b.get(pageOf(op) + "&result=other&error=x").body.find("class=\"banner "), std::string::npos);

  // The page needs rbac_scopes.write.
  EXPECT_EQ(as(op).get(pageOf(op)).status, 403);
  auto auditor = member("auditor@example.com", "auditor", owner.tenant);
  EXPECT_EQ(as(auditor).get(pageOf(op)).status, 403);
}

// Runs three saves that succeed and one that fails against the same member. Each successful save
// replaces the rows of the one before, and the audit entries are compared at the end in that
// order.
TEST_F(ScopeRoutes, SaveSetsAndClearsAndIsAudited) {
  const std::string a = database("alpha"), b2 = database("bravo"), c = database("charlie");
  Browser b = as(owner);

  // Form order is kept; a value that is no UUID is skipped silently.
  Answer set = save(b, op, {c, "not-a-uuid", a});
  ASSERT_EQ(set.status, 303) << set.body;
  EXPECT_EQ(set.location(), pageOf(op) + "&result=saved");
  // Ids are generated by the database, so alpha's need not sort before charlie's; the expected
  // list is sorted the way stored() sorts.
  std::vector<std::string> want = {a, c};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored(op), want);
  Answer page = b.get(set.location());
  EXPECT_NE(page.body.find("Eingeschränkt auf markierte Datenbanken"), std::string::npos);
  EXPECT_TRUE(checked(page.body, a));
  EXPECT_TRUE(checked(page.body, c));
  EXPECT_FALSE(checked(page.body, b2));
  // Once a member has a scope row, a database without one is denied; bravo was not in the save.
  EXPECT_FALSE(*core_->svc().scopes().HasDatabaseAccess(ctx(), op.id, owner.tenant, *platform::id::UUID::parse(b2)));

  // Ids from the query string count too, after those of the body; an id in
  // upper case is stored in canonical form.
  std::string upper = b2;
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(save(b, op, {upper}, "?database_id=" + a).status, 303);
  want = {a, b2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored(op), want);

  // A repeated id fails the whole save; the rows stay and nothing is audited.
  Answer dup = save(b, op, {c, c});
  // The handler passes repeated ids on unchanged and the store refuses them. That error is not the
  // missing membership one, so the answer is a redirect with error=save and not a 404.
  EXPECT_EQ(dup.location(), pageOf(op) + "&error=save");
  EXPECT_EQ(stored(op), want);

  // With no ids posted the handler stores an empty list, which removes the rows and gives back
  // global access.
  Answer cleared = save(b, op, {});
  EXPECT_EQ(cleared.location(), pageOf(op) + "&result=cleared");
  EXPECT_TRUE(stored(op).empty());
  EXPECT_NE(b.get(cleared.location()).body.find("Globaler Zugriff wiederhergestellt."), std::string::npos);

  const std::vector<adminAudit> audits = adminAudits(owner.tenant);
  // Two sets and one clear; the save with the repeated id returned before the audit call.
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].action, "scopes.set");
  // Three values were posted but count is 2, because ids are counted after parsing. They are
  // listed in posted order, c before a, not sorted.
  EXPECT_EQ(audits[0].details, (nlohmann::json{{"user_id", op.id.str()}, {"database_ids", {c, a}}, {"count", 2}}));
  EXPECT_EQ(audits[0].actor, owner.id.str());
  // bravo was posted in upper case in the body and alpha came from the query, so the entry shows
  // bravo first and in lower case.
  EXPECT_EQ(audits[1].details, (nlohmann::json{{"user_id", op.id.str()}, {"database_ids", {b2, a}}, {"count", 2}}));
  EXPECT_EQ(audits[2].action, "scopes.clear");
  // Empty braces would not build a JSON array, so the expected value asks for one explicitly.
  EXPECT_EQ(audits[2].details,
            (nlohmann::json{{"user_id", op.id.str()}, {"database_ids", nlohmann::json::array()}, {"count", 0}}));
}

TEST_F(ScopeRoutes, SaveRefusals) {
  const std::string a = database("alpha");
  Browser b = as(owner);
  // Gives op a row, so that the administrator's clear further down has something to remove.
  ASSERT_EQ(save(b, op, {a}).status, 303);

  http::Values badUser;
  badUser.set("user_id", "nobody");
  badUser.add("database_id", a);
  // The 400 comes from the handler's own parsing, so this request has passed the token check that
  // stops the post below.
  Answer bad = b.submit("/admin/scopes/save", badUser);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(plain(bad), "Ungültige user_id.");

  http::Values f;
  f.set("user_id", op.id.str());
  EXPECT_EQ(b.post("/admin/scopes/save", f).status, 403);  // no form token
  auto admin = member("admin@example.com", "admin", owner.tenant);
  Browser byAdmin = as(admin);
  EXPECT_EQ(save(byAdmin, op, {}).status, 303);  // administrators may
  EXPECT_TRUE(stored(op).empty());
  Browser byOperator = as(op);
  // An operator cannot change scopes, not even its own; the empty list left by the administrator
  // stays.
  EXPECT_EQ(save(byOperator, op, {a}).status, 403);
  EXPECT_TRUE(stored(op).empty());
}

// A save names a member of the session's tenant and databases of it; for
// anything else it stores nothing, reports no success and audits nothing.
TEST_F(ScopeRoutes, SaveRefusesStrangersAndUnknownDatabases) {
  const std::string a = database("alpha");
  const std::string paused = database("paused", "postgresql", "paused");
  Browser b = as(owner);
  ASSERT_EQ(save(b, op, {a}).status, 303);
  // Taken after the first save, whose own entry is thus included, so an equal count at the end
  // means the refused saves added none.
  const size_t auditsBefore = adminAudits(owner.tenant).size();

  auto foreign = seed("foreign@example.com", "admin");  // a tenant of its own
  std::string foreignDB;
  {
    auto id = pool().query_value<std::string>(ctx(),
                                              "INSERT INTO databases (tenant_id, name, engine) "
                                              "VALUES ($1, 'theirs', 'postgresql') RETURNING id::text",
                                              foreign.tenant.str());
    ASSERT_TRUE(id.ok()) << id.error().message();
    foreignDB = *id;
  }
  // Well formed, so unlike "not-a-uuid" it is not dropped by the handler and reaches the store.
  const std::string nowhere = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char* what;
    const SeededUser* user;
    std::vector<std::string> ids;
    int status;
    std::string answer;  // the location of a 303, else the text
  };
  // The first case pairs the stranger with a valid database, so only the membership can cause the
  // refusal; the second shows that clearing is refused too. The last mixes a valid id with a
  // foreign one, and the whole save fails.
  const Case cases[] = {
      {"a user of another tenant", &foreign, {a}, 404, "Nutzer nicht gefunden."},
      {"a user of another tenant, cleared", &foreign, {}, 404, "Nutzer nicht gefunden."},
      {"an id that names no database", &op, {nowhere}, 303, pageOf(op) + "&error=save"},
      {"a database of another tenant", &op, {a, foreignDB}, 303, pageOf(op) + "&error=save"},
  };
  for (const Case& c : cases) {
    Answer r = save(b, *c.user, c.ids);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.status == 303 ? r.location() : plain(r), c.answer) << c.what;
  }
  // The row from the first save survives, so a refused save does not remove the old rows either.
  EXPECT_EQ(stored(op), std::vector<std::string>{a});
  EXPECT_TRUE(core_->svc().scopes().ListUserScopes(ctx(), foreign.id, owner.tenant)->empty());
  EXPECT_EQ(adminAudits(owner.tenant).size(), auditsBefore);
  // A paused database is one of the tenant's, though the page hides it.
  EXPECT_EQ(save(b, op, {paused}).location(), pageOf(op) + "&result=saved");
}

TEST(ScopeIDStrings, CanonicalTextsInOrder) {
  const auto x = *platform::id::UUID::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  const auto y = *platform::id::UUID::parse("00000000-0000-0000-0000-000000000001");
  // y sorts before x and x occurs twice, so the result shows that the function neither sorts nor
  // removes repeats.
  EXPECT_EQ(scopeIDStrings({x, y, x}),
            (std::vector<std::string>{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "00000000-0000-0000-0000-000000000001",
                                      "6ba7b810-9dad-11d1-80b4-00c04fd430c8"}));
  EXPECT_TRUE(scopeIDStrings({}).empty());
}

}  // namespace
}  // namespace pellomar::api
