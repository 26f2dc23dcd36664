// The users page and its actions through the route table over a migrated
// database: what each role sees and may do, the owner and last-member
// rules, session revocation and the audit entries.
#include <gtest/gtest.h>

#include <ctime>

#include "internal/api/identity/users_testing.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/text/utf8.hpp"

namespace pellomar::api {
namespace {

using authifadapter::testing::SeededUser;
using testing::adminAudit;
using testing::Answer;
using testing::Browser;
using testing::plain;
using testing::userRow;

// Drives the users page and its create, role, toggle and delete posts over a real database,
// checking both the answer and what is stored. SetUp gives every test one tenant with an owner, an
// administrator and an operator, and tests add further members or an account of another tenant. A
// test gets a signed-in browser from as(), sends forms through post(), then reads table rows,
// membership roles, SQL counts or audit entries. The three seeded accounts are part of the
// expected totals and of the last-owner and last-administrator cases, so changing them shifts
// results throughout.
class Users : public testing::UserRoutesTest {
 protected:
  void SetUp() override {
    UserRoutesTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // seeding would run on a setup that failed.
    if (HasFatalFailure()) return;
    // The owner comes first because its tenant is where the other two become members.
    owner = seed("owner@example.com", "owner");
    admin = member("admin@example.com", "admin", owner.tenant);
    op = member("op@example.com", "operator", owner.tenant);
  }
  // A field that is not listed is absent from the form, which is not the same as sending it empty.
  http::Values form(std::initializer_list<std::pair<const char*, std::string>> fields) {
    http::Values v;
    for (const auto& [k, val] : fields) v.add(k, val);
    return v;
  }
  // Goes through act() with the users page as its last argument. The same kind of form sent
  // straight through Browser::post is refused with 403, as the end of RoleChangeRefusals shows.
  Answer post(Browser& b, const std::string& action, const http::Values& f) {
    return act(b, "/admin/users/" + action, f, "/admin/users");
  }
  // Looks only in the owner's tenant and dereferences the result at once, so the account must have
  // a membership there. For an account of another tenant, query with that tenant instead, as
  // RoleChangeRefusals does.
  std::string role(const SeededUser& u) { return *core_->svc().users().GetMembershipRole(ctx(), u.id, owner.tenant); }

  SeededUser owner, admin, op;
};

// Reads the same page as owner, administrator, auditor and viewer, and checks which controls each
// gets. Most checks cut out one account's row with userRow, so that a control in another row
// cannot satisfy or spoil them.
TEST_F(Users, PageShowsMembersAndTheControlsOfTheRole) {
  auto sso = member("sso@example.com", "viewer", owner.tenant);
  auto fixture = member("e2e@example.com", "admin", owner.tenant);
  auto foreign = seed("foreign@example.com", "owner");
  // Each column drives one later check: no password hash gives the "SSO" mark, an empty display
  // name lets the address stand in, and the inactive flag gives "deaktiviert". The sign-in time
  // has a minute other than zero, so a time cut to the hour would be noticed.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE users SET password_hash = NULL, display_name = '', is_active = false, "
                               "last_login_at = '2024-05-01 10:07:00+00' WHERE id = $1",
                               sso.id.str())
                  .ok());
  // The fixture account is an administrator on purpose: besides being hidden from the list, it
  // must not count as a second administrator when the page decides whether the real one can be
  // deleted.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE users SET is_fixture = true WHERE id = $1", fixture.id.str()).ok());

  Browser b = as(owner);
  Answer page = b.get("/admin/users");
  ASSERT_EQ(page.status, 200) << page.body;
  // Four are the owner, the administrator, the operator and the SSO account. The fixture account
  // and the owner of the other tenant are left out of the total as well as of the rows.
  EXPECT_NE(page.body.find("Nutzerkonten (4)"), std::string::npos);
  EXPECT_EQ(page.body.find("e2e@example.com"), std::string::npos);
  EXPECT_EQ(page.body.find(foreign.email), std::string::npos);

  // In English, nothing of the page stays German.
  Answer en = b.get("/admin/users?lang=en");
  for (const char* text : {"<h2 class=\"card-title\">Create user</h2>", "User accounts (4)", "Last sign-in",
                           ">Owner</span>", "<option value=\"viewer\" selected>Viewer</option>", "Really disable"}) {
    EXPECT_NE(en.body.find(text), std::string::npos) << text;
  }
  // The search covers the whole body and is case-sensitive, so no seeded address or name may
  // contain one of these words.
  for (const char* german : {"Nutzer", "Rolle", "Betrachter", "Anlegen", "Löschen"}) {
    EXPECT_EQ(en.body.find(german), std::string::npos) << german;
  }

  // One's own row: the role as a badge, no action.
  const std::string self = userRow(page.body, owner.id.str());
  // Has to be fatal: in an empty string nothing is found, and the checks for absent controls below
  // would all pass without a row.
  ASSERT_FALSE(self.empty()) << page.body;
  EXPECT_NE(self.find("pill pill-success\">Betreiber"), std::string::npos) << self;
  for (const char* absent : {"/admin/users/role", "/admin/users/toggle", "/admin/users/delete", "DB-Zugriff"}) {
    EXPECT_EQ(self.find(absent), std::string::npos) << absent;
  }
  // The only administrator cannot be deleted, so it is not offered.
  const std::string adminRow = userRow(page.body, admin.id.str());
  EXPECT_NE(adminRow.find("<option value=\"admin\" selected>Administrator</option>"), std::string::npos) << adminRow;
  EXPECT_NE(adminRow.find("Deaktivieren"), std::string::npos);
  EXPECT_EQ(adminRow.find("/admin/users/delete"), std::string::npos);
  EXPECT_NE(adminRow.find("/admin/scopes?user_id=" + admin.id.str()), std::string::npos);
  // The counterpart to the missing delete control above: the same owner does get one for the
  // operator, so its absence there comes from the last-administrator rule and not from the
  // viewer's rights.
  EXPECT_NE(userRow(page.body, op.id.str()).find("/admin/users/delete"), std::string::npos);
  // A disabled SSO account without a display name, signed in once.
  const std::string ssoRow = userRow(page.body, sso.id.str());
  EXPECT_NE(ssoRow.find("<div class=\"muted\">sso@example.com</div>"), std::string::npos) << ssoRow;
  EXPECT_NE(ssoRow.find("sso@example.com · SSO"), std::string::npos);
  EXPECT_NE(ssoRow.find("deaktiviert"), std::string::npos);
  // The capital letter matters: "Deaktivieren" contains only a lowercase "aktivieren", so this
  // matches the enable button and not the disable one.
  EXPECT_NE(ssoRow.find("Aktivieren"), std::string::npos);
  // In the console's zone, to the minute.
  const std::time_t signedIn = 1714558020;  // 2024-05-01 10:07:00 UTC
  std::tm local{};
  // The expected cell is built in the process's own zone, so the test holds wherever it runs: with
  // UTC+2 the cell reads 12:07, with UTC 10:07.
  localtime_r(&signedIn, &local);
  char shown[64];
  // strftime returns 0 when the text does not fit, and the buffer is then not usable. The text
  // here is 40 characters, within the 64.
  ASSERT_GT(std::strftime(shown, sizeof shown, "<td class=\"nowrap\">%Y-%m-%d %H:%M</td>", &local), 0u);
  EXPECT_NE(ssoRow.find(shown), std::string::npos) << ssoRow;
  // The operator has not signed in before this page was read, so its cell holds the dash used for
  // an empty time.
  EXPECT_NE(userRow(page.body, op.id.str()).find("<td class=\"nowrap\">—</td>"), std::string::npos);
  // The create form offers the five roles, viewer first chosen.
  EXPECT_NE(page.body.find("<option value=\"viewer\" selected>Betrachter</option>"), std::string::npos);
  EXPECT_EQ(page.body.find("is_fixture"), std::string::npos);

  // An administrator toggles but deletes nothing; an auditor only reads.
  Answer asAdmin = as(admin).get("/admin/users");
  EXPECT_NE(userRow(asAdmin.body, op.id.str()).find("Deaktivieren"), std::string::npos);
  // Searched in the whole body rather than in one row: for an administrator no account at all may
  // carry the delete control.
  EXPECT_EQ(asAdmin.body.find("/admin/users/delete"), std::string::npos);
  auto auditor = member("auditor@example.com", "auditor", owner.tenant);
  Browser aud = as(auditor);
  Answer audPage = aud.get("/admin/users");
  EXPECT_EQ(audPage.status, 200);
  // A role that may read but not write sees the accounts and no form: no
  // create card, no role select, no toggle, delete or scope link.
  for (const char* action : {"/admin/users/create", "/admin/users/role", "/admin/users/toggle", "/admin/users/delete",
                             "/admin/scopes", "<form method=\"post\" action=\"/admin/users"}) {
    EXPECT_EQ(audPage.body.find(action), std::string::npos) << action;
  }
  EXPECT_NE(audPage.body.find("Nur Ansicht: Ihre Rolle darf Nutzerkonten sehen, aber nicht ändern."),
            std::string::npos);
  EXPECT_NE(userRow(audPage.body, op.id.str()).find("<span class=\"pill pill-neutral\">Operator</span>"),
            std::string::npos)
      << userRow(audPage.body, op.id.str());
  EXPECT_EQ(audPage.body.find("Deaktivieren"), std::string::npos);
  for (const char* action : {"create", "role", "toggle", "delete"}) {
    // Missing controls are not enough, so each action must refuse the auditor itself. The form
    // carries only user_id, and the answer is still 403 and not the 400 or the redisplayed form
    // that incomplete fields lead to for a permitted role: the right is settled before the fields.
    EXPECT_EQ(aud.submit(std::string("/admin/users/") + action, form({{"user_id", op.id.str()}})).status, 403)
        << action;
  }
  EXPECT_EQ(as(sso).get("/admin/users").status, 303);  // disabled: no valid session at all
  auto viewer = member("viewer@example.com", "viewer", owner.tenant);
  // An active viewer has a valid session but may not read the page, hence 403, where the disabled
  // account above is redirected with 303 as if signed out.
  EXPECT_EQ(as(viewer).get("/admin/users").status, 403);
}

// Checks the mapping from query flags to banners, with both the texts and their number, so that an
// unexpected extra banner fails too.
TEST_F(Users, Banners) {
  Browser b = as(owner);
  struct Case {
    const char* query;
    std::vector<const char*> shown;
  };
  // Success flags and error codes are independent: at most one banner of each kind is expected,
  // and both may appear together. Unknown codes and values other than "1" give none, as the last
  // case shows.
  const Case cases[] = {
      {"created=1", {"Nutzer wurde angelegt."}},
      {"updated=1", {"Rolle wurde aktualisiert."}},
      {"toggled=1", {"Nutzerstatus wurde aktualisiert."}},
      {"deleted=1", {"Nutzer wurde gelöscht."}},
      {"created=1&deleted=1", {"Nutzer wurde angelegt."}},  // the first flag wins
      {"error=role", {"Rolle konnte nicht aktualisiert werden."}},
      {"error=delete", {"Nutzer konnte nicht gelöscht werden."}},
      {"error=toggle", {"Nutzerstatus konnte nicht geändert werden."}},
      {"created=1&error=role", {"Nutzer wurde angelegt.", "Rolle konnte nicht aktualisiert werden."}},
      {"error=other&created=yes", {}},
  };
  for (const Case& c : cases) {
    Answer a = b.get(std::string("/admin/users?") + c.query);
    ASSERT_EQ(a.status, 200);
    // The needle ends in a space after "banner", so an element with class "banner banner--danger"
    // counts once. Stepping on by one character from each hit finds the next one and ends at npos.
    const size_t banners = [&] {
      size_t n = 0;
      for (size_t p = a.body.find("class=\"banner "); p != std::string::npos; p = a.body.find("class=\"banner ", p + 1))
        ++n;
      return n;
    }();
    EXPECT_EQ(banners, c.shown.size()) << c.query;
    for (const char* text : c.shown) EXPECT_NE(a.body.find(text), std::string::npos) << c.query << " " << text;
  }
}

// First sends forms that must be refused and checks that nothing was stored, then one good form
// whose account is followed into the database, the sign-in and the audit.
TEST_F(Users, CreateValidatesAndStoresOneAccount) {
  Browser b = as(owner);
  struct Case {
    std::string email, password, role, message;
  };
  const Case refused[] = {
      {"", "password1", "viewer", "Alle Pflichtfelder müssen ausgefüllt sein."},
      {"a@example.com", "", "viewer", "Alle Pflichtfelder müssen ausgefüllt sein."},
      {"a@example.com", "password1", "", "Alle Pflichtfelder müssen ausgefüllt sein."},
      {"a@example.com", "1234567", "viewer", "Das Passwort muss mindestens 8 Zeichen lang sein."},
      {"a@example.com", "password1", "Admin", "Ungültige Rolle."},
      {"a@example.com", std::string(73, 'p'), "viewer", "Passwort konnte nicht erzeugt werden."},
      {std::string(250, 'a') + "@example.com", "password1", "viewer", "Nutzer konnte nicht angelegt werden."},
      {"OP@example.com", "password1", "viewer", "Ein Konto mit dieser E-Mail-Adresse existiert bereits."},
  };
  for (const Case& c : refused) {
    Answer a = post(b, "create",
                    form({{"email", c.email}, {"display_name", "Neu"}, {"password", c.password}, {"role", c.role}}));
    // A refusal answers with the page itself and not with a redirect, since the typed values would
    // be lost on the way to a new request.
    EXPECT_EQ(a.status, 200) << c.message;
    EXPECT_NE(a.body.find("<div class=\"banner banner--danger\" role=\"alert\">" + c.message + "</div>"),
              std::string::npos)
        << c.message;
    // The list stays, and the form keeps what was sent, so it can be
    // corrected and sent again; the password is never sent back.
    EXPECT_NE(a.body.find("Nutzerkonten (3)"), std::string::npos) << c.message;
    EXPECT_FALSE(userRow(a.body, op.id.str()).empty()) << c.message;
    // Starts at the create form's action so that hidden fields and role selects of earlier markup
    // are not read by mistake.
    const std::string formPart = a.body.substr(a.body.find("action=\"/admin/users/create\""));
    EXPECT_EQ(testing::hidden(formPart, "email"),
              platform::text::ascii_lower(platform::text::trim_ascii_space(c.email)))
        << c.message;
    EXPECT_EQ(testing::hidden(formPart, "display_name"), "Neu") << c.message;
    const std::string roleChosen = testing::find(formPart, R"re(<option value="([a-z]+)" selected>)re");
    // In all the cases listed this comes to "viewer": an empty role and the unknown "Admin" both
    // fall back to it. The last branch matters only for a new case with another valid role.
    EXPECT_EQ(roleChosen, c.role == "viewer" || c.role.empty() || c.role == "Admin" ? "viewer" : c.role) << c.message;
    // The empty password must be skipped, because searching for an empty string succeeds at
    // position 0.
    if (!c.password.empty()) {
      EXPECT_EQ(formPart.find(c.password), std::string::npos) << c.message;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE tenant_id = $1", owner.tenant.str()), 3);

  // Trimmed and lowered; exactly eight bytes are enough; a posted fixture
  // flag is ignored.
  Answer made = post(b, "create",
                     form({{"email", "  New.User@Example.COM "},
                           {"display_name", "  Neue Nutzerin "},
                           {"password", "12345678"},
                           {"role", "operator"},
                           {"is_fixture", "1"}}));
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.location(), "/admin/users?created=1");
  // The join makes one row stand for both the account and its membership; an account stored
  // without a membership would give no row.
  auto row = pool().query(ctx(),
                          "SELECT u.display_name, u.is_fixture, u.is_active, m.role FROM users u "
                          "JOIN memberships m ON m.user_id = u.id WHERE u.email = 'new.user@example.com'");
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->size(), 1);
  EXPECT_EQ(*row->get<std::string>(0, 0), "Neue Nutzerin");
  EXPECT_FALSE(*row->get<bool>(0, 1));
  EXPECT_TRUE(*row->get<bool>(0, 2));
  EXPECT_EQ(*row->get<std::string>(0, 3), "operator");
  EXPECT_NE(b.get("/admin/users").body.find("new.user@example.com"), std::string::npos);
  // The new account signs in with its password.
  Browser fresh(routes());
  // A successful sign-in redirects with 303, while a refused one shows the form again with 200.
  EXPECT_EQ(signIn(fresh, "new.user@example.com", "12345678").status, 303);

  const std::vector<adminAudit> audits = adminAudits(owner.tenant);
  // One entry after eight refusals and one success: refused creates are not audited. The exact
  // comparison of the details below also keeps the password out of them.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].action, "users.create");
  EXPECT_EQ(audits[0].details, (nlohmann::json{{"email", "new.user@example.com"}, {"role", "operator"}}));
  EXPECT_EQ(audits[0].actor, owner.id.str());

  // The same address in other letters is the same account.
  Answer again =
      post(b, "create", form({{"email", "NEW.user@example.com"}, {"password", "12345678"}, {"role", "viewer"}}));
  EXPECT_NE(again.body.find("Ein Konto mit dieser E-Mail-Adresse existiert bereits."), std::string::npos);
}

// Covers both directions of the rule, granting the owner role and taking it away, first as an
// administrator who is refused and then as an owner who succeeds.
TEST_F(Users, OnlyAnOwnerHandsOutTheOwnerRole) {
  Browser byAdmin = as(admin);
  Answer create =
      post(byAdmin, "create", form({{"email", "boss@example.com"}, {"password", "12345678"}, {"role", "owner"}}));
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(plain(create), "Nur ein Owner darf Konten mit der Owner-Rolle anlegen.");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email = $1", "boss@example.com"), 0);

  Answer grant = post(byAdmin, "role", form({{"user_id", op.id.str()}, {"role", "owner"}}));
  EXPECT_EQ(grant.status, 403);
  EXPECT_EQ(plain(grant), "Nur ein Owner darf die Owner-Rolle vergeben oder entziehen.");
  EXPECT_EQ(role(op), "operator");
  // The new role is harmless here; the refusal comes from the role the account already holds. A
  // check of the posted role alone would let an administrator demote the owner.
  Answer demote = post(byAdmin, "role", form({{"user_id", owner.id.str()}, {"role", "viewer"}}));
  EXPECT_EQ(demote.status, 403);
  EXPECT_EQ(plain(demote), "Nur ein Owner darf die Owner-Rolle vergeben oder entziehen.");
  EXPECT_EQ(role(owner), "owner");
  // Below owner an administrator changes roles freely.
  EXPECT_EQ(post(byAdmin, "role", form({{"user_id", op.id.str()}, {"role", "admin"}})).location(),
            "/admin/users?updated=1");
  EXPECT_EQ(role(op), "admin");

  // The owner may do all of it.
  Browser byOwner = as(owner);
  EXPECT_EQ(post(byOwner, "create", form({{"email", "boss@example.com"}, {"password", "12345678"}, {"role", "owner"}}))
                .status,
            303);
  EXPECT_EQ(post(byOwner, "role", form({{"user_id", op.id.str()}, {"role", "owner"}})).status, 303);
  EXPECT_EQ(role(op), "owner");
  EXPECT_EQ(post(byOwner, "role", form({{"user_id", op.id.str()}, {"role", "viewer"}})).status, 303);
  EXPECT_EQ(role(op), "viewer");

  const std::vector<adminAudit> audits = adminAudits(owner.tenant);
  // The four are the administrator's change, then the owner's create and two role changes, oldest
  // first. The three refused posts before them left no entry.
  ASSERT_EQ(audits.size(), 4u);
  EXPECT_EQ(audits[0].action, "users.role_update");
  EXPECT_EQ(audits[0].details, (nlohmann::json{{"user_id", op.id.str()}, {"role", "admin"}}));
  EXPECT_EQ(audits[0].actor, admin.id.str());
  EXPECT_EQ(audits[1].action, "users.create");
  EXPECT_EQ(audits[3].details, (nlohmann::json{{"user_id", op.id.str()}, {"role", "viewer"}}));
}

TEST_F(Users, RoleChangeRefusals) {
  Browser b = as(owner);
  auto foreign = seed("foreign@example.com", "operator");
  struct Case {
    std::string user, role;
    int status;
    std::string answer;  // the body, or the redirect target
  };
  // Malformed input gives 400 and one's own account 403. An account of another tenant and an id
  // that does not exist get the same redirect, so the answer does not tell whether the account
  // exists elsewhere.
  const Case cases[] = {
      {"not-a-uuid", "viewer", 400, "Ungültige Anfrage."},
      {op.id.str(), "Viewer", 400, "Ungültige Anfrage."},
      {op.id.str(), "superuser", 400, "Ungültige Anfrage."},
      {owner.id.str(), "viewer", 403, "Die eigene Rolle kann nicht geändert werden."},
      {foreign.id.str(), "viewer", 303, "/admin/users?error=role"},
      {platform::id::UUID::random()->str(), "viewer", 303, "/admin/users?error=role"},
  };
  for (const Case& c : cases) {
    Answer a = post(b, "role", form({{"user_id", c.user}, {"role", c.role}}));
    EXPECT_EQ(a.status, c.status) << c.user << " " << c.role;
    // A redirect is compared by its target, any other answer by its text.
    EXPECT_EQ(c.status == 303 ? a.location() : plain(a), c.answer) << c.user << " " << c.role;
  }
  EXPECT_EQ(*core_->svc().users().GetMembershipRole(ctx(), foreign.id, foreign.tenant), "operator");
  EXPECT_EQ(role(op), "operator");
  EXPECT_TRUE(adminAudits(owner.tenant).empty());
  // Without the form token nothing changes.
  EXPECT_EQ(b.post("/admin/users/role", form({{"user_id", op.id.str()}, {"role", "viewer"}})).status, 403);
  EXPECT_EQ(role(op), "operator");
}

TEST_F(Users, DisablingEndsTheSessionsAndEnablingAllowsSignIn) {
  // Two separate sessions of one account, one from as() and one through the sign-in form, to show
  // that disabling ends all of them and not just one.
  Browser member1 = as(op), member2(routes());
  ASSERT_EQ(signIn(member2, "op@example.com").status, 303);
  // The password page is open to an operator, so 200 here and 303 later tell whether the session
  // lives, not what the role may do.
  ASSERT_EQ(member1.get("/admin/password").status, 200);
  ASSERT_EQ(member2.get("/admin/password").status, 200);

  Browser b = as(admin);  // an administrator may toggle
  Answer off = post(b, "toggle", form({{"user_id", op.id.str()}, {"active", "false"}}));
  ASSERT_EQ(off.status, 303);
  EXPECT_EQ(off.location(), "/admin/users?toggled=1");
  EXPECT_EQ(member1.get("/admin/password").status, 303);
  EXPECT_EQ(member2.get("/admin/password").status, 303);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = $1 AND revoked_at IS NULL", op.id.str()), 0);
  Browser again(routes());
  Answer refused = signIn(again, "op@example.com");
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Anmeldung nicht möglich."), std::string::npos);

  // Any value but "true" disables; "true" enables and signs nobody back in.
  EXPECT_EQ(post(b, "toggle", form({{"user_id", op.id.str()}, {"active", "TRUE"}})).status, 303);
  EXPECT_FALSE(*pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1", op.id.str()));
  EXPECT_EQ(post(b, "toggle", form({{"user_id", op.id.str()}, {"active", "true"}})).status, 303);
  // Enabling does not bring the revoked session back; only the new sign-in on the next line works.
  EXPECT_EQ(member1.get("/admin/password").status, 303);
  EXPECT_EQ(signIn(again, "op@example.com").status, 303);

  const std::vector<adminAudit> audits = adminAudits(owner.tenant);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].action, "users.toggle");
  EXPECT_EQ(audits[0].details, (nlohmann::json{{"user_id", op.id.str()}, {"active", false}}));
  EXPECT_EQ(audits[2].details, (nlohmann::json{{"user_id", op.id.str()}, {"active", true}}));
  EXPECT_EQ(audits[2].actor, admin.id.str());
}

TEST_F(Users, ToggleRefusalsAndTheLastOwner) {
  Browser b = as(admin);
  auto foreign = seed("foreign@example.com", "operator");
  EXPECT_EQ(post(b, "toggle", form({{"user_id", "x"}, {"active", "false"}})).status, 400);
  // Sent with "true", which would change nothing, and refused all the same: the rule looks at
  // whose account it is, not at the direction.
  Answer self = post(b, "toggle", form({{"user_id", admin.id.str()}, {"active", "true"}}));
  EXPECT_EQ(self.status, 403);
  EXPECT_EQ(plain(self), "Das eigene Konto kann nicht deaktiviert werden.");
  EXPECT_EQ(post(b, "toggle", form({{"user_id", foreign.id.str()}, {"active", "false"}})).location(),
            "/admin/users?error=toggle");
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1", foreign.id.str()));

  // The only owner is neither offered for disabling nor disabled.
  EXPECT_EQ(userRow(b.get("/admin/users").body, owner.id.str()).find("/admin/users/toggle"), std::string::npos);
  Answer last = post(b, "toggle", form({{"user_id", owner.id.str()}, {"active", "false"}}));
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(plain(last), "Der letzte Owner kann nicht deaktiviert werden.");
  EXPECT_TRUE(*pool().query_value<bool>(ctx(), "SELECT is_active FROM users WHERE id = $1", owner.id.str()));
  EXPECT_EQ(as(owner).get("/admin/users").status, 200);  // still signed in

  // With a second owner, one of them may be disabled.
  auto second = member("second@example.com", "owner", owner.tenant);
  EXPECT_NE(userRow(b.get("/admin/users").body, owner.id.str()).find("/admin/users/toggle"), std::string::npos);
  // Disabling the second owner leaves the first as the only active one, so the next post is
  // refused again: a disabled owner does not count.
  EXPECT_EQ(post(b, "toggle", form({{"user_id", second.id.str()}, {"active", "false"}})).status, 303);
  EXPECT_EQ(post(b, "toggle", form({{"user_id", owner.id.str()}, {"active", "false"}})).status, 403);
  // Only the disabling of the second owner went through; the refused and failed posts wrote
  // nothing.
  EXPECT_EQ(adminAudits(owner.tenant).size(), 1u);
}

// Goes through the refusals, then deletes down to the last administrator, then tries an account
// that other data still refers to, and ends with the audit of the two real deletions.
TEST_F(Users, DeleteRules) {
  auto admin2 = member("admin2@example.com", "admin", owner.tenant);
  auto foreign = seed("foreign@example.com", "operator");

  // Only the owner deletes, and that is checked before anything else.
  Browser byAdmin = as(admin);
  // The id is unusable on purpose: the administrator gets 403 for it, while the owner gets 400 for
  // the same value below.
  Answer notOwner = post(byAdmin, "delete", form({{"user_id", "garbage"}}));
  EXPECT_EQ(notOwner.status, 403);
  EXPECT_EQ(plain(notOwner), "Nur der Owner darf Nutzer endgültig löschen.");

  Browser b = as(owner);
  struct Case {
    std::string user;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"garbage", 400, "Ungültige Anfrage."},
      {owner.id.str(), 403, "Das eigene Konto kann nicht gelöscht werden."},
      {foreign.id.str(), 303, "/admin/users?error=delete"},
  };
  for (const Case& c : cases) {
    Answer a = post(b, "delete", form({{"user_id", c.user}}));
    EXPECT_EQ(a.status, c.status) << c.user;
    EXPECT_EQ(c.status == 303 ? a.location() : plain(a), c.answer) << c.user;
  }
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1", foreign.id.str()), 1);

  // Two administrators: both deletable, until one is left.
  Answer page = b.get("/admin/users");
  EXPECT_NE(userRow(page.body, admin.id.str()).find("/admin/users/delete"), std::string::npos);
  EXPECT_NE(userRow(page.body, admin2.id.str()).find("/admin/users/delete"), std::string::npos);
  // Opened before the deletion, so that the check after it shows an existing session ending with
  // its account.
  Browser admin2Session = as(admin2);
  Answer gone = post(b, "delete", form({{"user_id", admin2.id.str()}}));
  EXPECT_EQ(gone.location(), "/admin/users?deleted=1");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1", admin2.id.str()), 0);
  EXPECT_EQ(admin2Session.get("/admin/password").status, 303);
  EXPECT_EQ(userRow(b.get("/admin/users").body, admin.id.str()).find("/admin/users/delete"), std::string::npos);
  // The page no longer offers this, but the action must refuse it on its own, since a form can be
  // sent without the button or from a page loaded earlier.
  Answer last = post(b, "delete", form({{"user_id", admin.id.str()}}));
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(plain(last), "Der letzte Administrator kann nicht gelöscht werden.");

  // A member named by an approval request stays, with its sessions ended.
  Browser opSession = as(op);
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO approval_requests (tenant_id, requester_id, action, resource_type, "
                               "resource_id) VALUES ($1, $2, 'restore', 'database', 'x')",
                               owner.tenant.str(), op.id.str())
                  .ok());
  EXPECT_EQ(post(b, "delete", form({{"user_id", op.id.str()}})).location(), "/admin/users?error=delete");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id = $1", op.id.str()), 1);
  // The deletion failed, yet the sessions are gone: ending them is not undone together with the
  // failed delete. The account can be kept and its user still has to sign in again.
  EXPECT_EQ(opSession.get("/admin/password").status, 303);

  // The owner's own row is never deletable and a second owner is.
  auto second = member("second@example.com", "owner", owner.tenant);
  EXPECT_NE(userRow(b.get("/admin/users").body, second.id.str()).find("/admin/users/delete"), std::string::npos);
  EXPECT_EQ(post(b, "delete", form({{"user_id", second.id.str()}})).status, 303);

  const std::vector<adminAudit> audits = adminAudits(owner.tenant);
  // Only the second administrator and the second owner were deleted. The operator's failed attempt
  // leaves no entry, although it ended that account's sessions.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[0].action, "users.delete");
  EXPECT_EQ(audits[0].details, (nlohmann::json{{"user_id", admin2.id.str()}}));
  EXPECT_EQ(audits[1].details, (nlohmann::json{{"user_id", second.id.str()}}));
}

}  // namespace
}  // namespace pellomar::api
