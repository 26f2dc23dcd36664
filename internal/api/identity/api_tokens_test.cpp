// Bearer API tokens end to end over a migrated database: the guard in front
// of probe routes, the use record, and the API tokens page.
#include <gtest/gtest.h>

#include "internal/api/identity/api_tokens_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/random.hpp"
#include "internal/platform/json/writer.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::find;
using testing::TokenRoutesTest;

// The public API's error envelope; the message as the console's JSON writer
// escapes it ("<" as \u003c).
std::string envelope(const std::string& code, const std::string& message) {
  // The tests compare whole bodies with this text, so the key order and the closing newline count.
  // encode_string adds the quotes around the message itself, which is why the raw string has none
  // there.
  return R"({"error":{"code":")" + code + R"(","message":)" + platform::json::encode_string(message) +
         R"(,"retryable":false}})" + "\n";
}

// Every test starts with its own administrator, whose tenant owns the tokens it makes. Tokens are
// created through the page as in use; their rows are then aged, revoked or deleted by SQL where a
// test needs a state at once.
class APITokens : public TokenRoutesTest {
 protected:
  void SetUp() override {
    TokenRoutesTest::SetUp();
    // A failed ASSERT in the base's SetUp leaves only that function. Without this return the
    // seeding would go on against a fixture that is not set up.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
  }
  // The table holds no token text, so the row is found by the hash of the whole token. The id has
  // to be read while the row still exists.
  std::string idOf(const std::string& token) {
    return value<std::string>("SELECT id::text FROM api_tokens WHERE token_hash = $1",
                              platform::crypto::sha256_hex(token));
  }
  authifadapter::testing::SeededUser admin;
};

TEST_F(APITokens, GuardAnswers) {
  const std::string adminTok = createAPIToken(admin, "admin");
  const std::string operatorTok = createAPIToken(admin, "operator");
  const std::string viewerTok = createAPIToken(admin, "viewer");
  const std::string revoked = createAPIToken(admin, "admin");
  // The "30" only gives the row an expiry as the form does; the UPDATE below moves it into the
  // past, so the test need not wait or replace the clock.
  const std::string expired = createAPIToken(admin, "admin", "nightly", "30");
  const std::string both = createAPIToken(admin, "admin");
  const std::string deleted = createAPIToken(admin, "admin");
  // createAPIToken returns what its pattern finds in the page. An empty result would turn a
  // token's case below into one of a bare "Bearer ", with another answer.
  ASSERT_FALSE(adminTok.empty() || viewerTok.empty() || deleted.empty());
  exec("UPDATE api_tokens SET revoked_at = now() WHERE id = $1", idOf(revoked));
  exec("UPDATE api_tokens SET expires_at = now() - interval '1 second' WHERE id = $1", idOf(expired));
  // Both states at once show which one the guard reports: the case "revoked and expired" expects
  // the message of the revocation.
  exec("UPDATE api_tokens SET revoked_at = now(), expires_at = now() - interval '1 day' WHERE id = $1", idOf(both));
  exec("DELETE FROM api_tokens WHERE id = $1", idOf(deleted));

  const std::string bearerRequired = "Authorization: Bearer <token> erforderlich.";
  // The method picks the permission: the GET probe asks for system.read, the POST probe for
  // jobs.trigger. So the same operator token is served on POST and refused on GET.
  struct Case {
    const char* what;
    std::string method, authorization;
    int status;
    std::string message;  // empty: the handler answered
  };
  // The first five cases share one message because no credential is found in them: the scheme must
  // be spelled "Bearer" and something other than blanks must follow. Once there is a text, a wrong
  // form, an unknown token and a deleted one give the same answer, so a caller cannot tell them
  // apart. Only a row that still exists gets the more exact messages for revoked and expired.
  const Case cases[] = {
      {"no header", "GET", "", 401, bearerRequired},
      {"scheme in lower case", "GET", "bearer " + adminTok, 401, bearerRequired},
      {"scheme alone", "GET", "Bearer", 401, bearerRequired},
      {"scheme and blanks", "GET", "Bearer    ", 401, bearerRequired},
      {"basic scheme", "GET", "Basic " + adminTok, 401, bearerRequired},
      {"admin token with extra blanks", "GET", "Bearer   " + adminTok + "  ", 200, ""},
      {"admin token, write permission", "POST", "Bearer " + adminTok, 200, ""},
      {"operator token, write permission", "POST", "Bearer " + operatorTok, 200, ""},
      {"operator token, system.read", "GET", "Bearer " + operatorTok, 403, "Keine Berechtigung für diese Aktion."},
      {"viewer token, write permission", "POST", "Bearer " + viewerTok, 403, "Keine Berechtigung für diese Aktion."},
      {"unknown token", "GET", "Bearer plm-api-" + std::string(64, '0'), 401, "Ungültiger API-Token."},
      {"token of another form", "GET", "Bearer ghp_abcdef", 401, "Ungültiger API-Token."},
      {"revoked token", "GET", "Bearer " + revoked, 401, "API-Token wurde widerrufen."},
      {"expired token", "GET", "Bearer " + expired, 401, "API-Token ist abgelaufen."},
      {"revoked and expired", "GET", "Bearer " + both, 401, "API-Token wurde widerrufen."},
      {"deleted token", "GET", "Bearer " + deleted, 401, "Ungültiger API-Token."},
  };
  for (const Case& c : cases) {
    Answer a = call(c.method, "/api/v1/probe", c.authorization);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // For a served request the status is enough here; what the handler was given is checked once,
    // after the loop.
    if (c.message.empty()) continue;
    // Two codes suffice, as the refusals in the table are either 401 (who is calling is not
    // established) or 403 (the token is good but lacks the permission).
    const std::string code = c.status == 401 ? "unauthorized" : "forbidden";
    EXPECT_EQ(a.body, envelope(code, c.message)) << c.what;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8") << c.what;
  }

  // The handler works with the token's identity.
  Answer ok = call("GET", "/api/v1/probe", "Bearer " + adminTok);
  // The echo shows all that the guard attaches. The first 16 characters are the 8 of "plm-api-"
  // and 8 hex digits, the same prefix that the row stores.
  EXPECT_EQ(ok.body, "tenant=" + admin.tenant.str() + " role=admin token=" + idOf(adminTok) +
                         " prefix=" + adminTok.substr(0, 16) + " by=" + admin.id.str() + "\n");
}

// A token acts with the lower of its own role and its creator's current
// role in the token's tenant: a demotion cuts the token's power at once, a
// promotion gives back at most the token's own role.
TEST_F(APITokens, PowerFollowsTheCreatorsCurrentRole) {
  // A separate account, so that the changes of role below do not touch the fixture's
  // administrator.
  auto creator = seed("ci-owner@example.com", "admin", testing::testPasswordHash());
  const std::string adminTok = createAPIToken(creator, "admin", "deploy");
  const std::string viewerTok = createAPIToken(creator, "viewer", "reader");
  // The same account administers a second tenant: that says nothing here.
  auto elsewhere = seed("elsewhere@example.com", "owner");
  // With this second membership in place, the row without membership below would still be served
  // if the guard took the creator's role from just any tenant.
  setMembership(creator, elsewhere.tenant, "admin");
  struct Case {
    std::string creatorRole;  // empty: no membership in the token's tenant
    int adminRead, adminTrigger, viewerTrigger;
    std::string effective;  // the role the handler sees for the admin token
  };
  // The rows run in order on the same two tokens. With the creator an operator, the admin token
  // acts as operator: system.read gives 403, jobs.trigger 200. With the creator an owner it stays
  // at admin, its own role. The viewer token never gains jobs.trigger, however high its creator
  // stands. The last row follows the removed membership and shows that the token itself was left
  // unchanged by it.
  const Case cases[] = {
      {"admin", 200, 200, 403, "admin"},       {"owner", 200, 200, 403, "admin"},
      {"operator", 403, 200, 403, "operator"}, {"auditor", 403, 403, 403, "auditor"},
      {"viewer", 403, 403, 403, "viewer"},     {"", 403, 403, 403, ""},
      {"admin", 200, 200, 403, "admin"},  // promoted again
  };
  for (const Case& c : cases) {
    // An empty role deletes the membership, any other inserts or updates it, so the last row works
    // although the one before took the membership away.
    setMembership(creator, creator.tenant, c.creatorRole);
    const std::string what = "creator " + (c.creatorRole.empty() ? std::string("without membership") : c.creatorRole);
    Answer read = call("GET", "/api/v1/probe", "Bearer " + adminTok);
    EXPECT_EQ(read.status, c.adminRead) << what << ": " << read.body;
    Answer trigger = call("POST", "/api/v1/probe", "Bearer " + adminTok);
    EXPECT_EQ(trigger.status, c.adminTrigger) << what << ": " << trigger.body;
    // The echo exists only when the handler ran. The blanks around the role make the match cover
    // the whole word, as in " role=operator token=".
    if (trigger.status == 200) {
      EXPECT_NE(trigger.body.find(" role=" + c.effective + " "), std::string::npos) << what;
    }
    EXPECT_EQ(call("POST", "/api/v1/probe", "Bearer " + viewerTok).status, c.viewerTrigger) << what;
  }
}

// A creator without membership leaves a token that is known but powerless (403); a creator who is
// disabled or gone makes the token itself fail with 401.
TEST_F(APITokens, CreatorDisabledOrDeletedEndsTheToken) {
  auto creator = seed("ci-owner@example.com", "admin", testing::testPasswordHash());
  // A second administrator of the same tenant keeps the page reachable.
  auto colleague =
      authifadapter::testing::seedUser(pool(), ctx(), "colleague@example.com", "h", "admin", creator.tenant);
  ASSERT_TRUE(colleague.ok());
  const std::string tok = createAPIToken(creator, "admin", "deploy");
  ASSERT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).status, 200);

  // One message serves both cases. After the user is deleted it also shows that the token's row
  // outlives its creator: a missing row would give "Ungültiger API-Token."
  const std::string refused = envelope("unauthorized", "Ersteller des API-Tokens ist deaktiviert oder gelöscht.");
  exec("UPDATE users SET is_active = false WHERE id = $1", creator.id.str());
  EXPECT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).body, refused);
  Answer page = as(*colleague).get("/admin/api-tokens");
  EXPECT_NE(page.body.find("Ersteller inaktiv"), std::string::npos) << page.body;

  // Switching the account back on first proves two things: the token revives without being made
  // anew, and the refusal after the DELETE comes from the deletion and not from the inactive flag.
  exec("UPDATE users SET is_active = true WHERE id = $1", creator.id.str());
  EXPECT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).status, 200);

  exec("DELETE FROM users WHERE id = $1", creator.id.str());
  EXPECT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).body, refused);
  page = as(*colleague).get("/admin/api-tokens");
  EXPECT_EQ(page.body.find("ci-owner@example.com"), std::string::npos);  // "Erzeugt von" shows a dash
  // Refused uses are not recorded as uses; of the two served ones, the
  // second came within ten minutes of the first and stands in its count.
  EXPECT_EQ(auditRows(creator.tenant, "api.token.used").size(), 1u);
}

// A script polling with one token adds one entry per ten minutes, which
// says how many uses it stands for; refusals add one per permission and
// minute.
TEST_F(APITokens, UseRecordsAreBounded) {
  // Whole seconds, so the stored microseconds compare exactly.
  FakeClock clock(std::chrono::floor<std::chrono::seconds>(real_clock().now()));
  // Set before the token is made, so that creation, uses and windows all run on the fake clock.
  // last_used_at follows it too, which the comparison with clock.now() below relies on.
  core_->setClock(clock);
  const std::string tok = createAPIToken(admin, "operator");
  const std::string id = idOf(tok);
  // Each call reads the table again, oldest row first, so an index stays with its entry as later
  // ones are added.
  auto used = [&] { return auditRows(admin.tenant, "api.token.used"); };
  const std::string lastUsed = "SELECT last_used_at FROM api_tokens WHERE id = $1";

  // 100 uses half a second apart span 49.5 seconds, well inside one window of ten minutes, so only
  // the first one writes an entry.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(call("POST", "/api/v1/probe", "Bearer " + tok).status, 200) << i;
    clock.advance(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(used().size(), 1u);
  // An entry is written at the first use of its window and counts the uses left out since the
  // entry before it. The first entry has none before it.
  EXPECT_EQ(used()[0].details["suppressed"], 0);
  // Uses that are only counted leave last_used_at alone, so this is the time of the recorded use,
  // from which the window runs.
  const TimePoint firstUse = value<TimePoint>(lastUsed, id);

  // The extra second is needed, since a use at exactly ten minutes still belongs to the old
  // window.
  clock.set(firstUse + std::chrono::minutes(10) + std::chrono::seconds(1));
  ASSERT_EQ(call("POST", "/api/v1/probe", "Bearer " + tok).status, 200);
  ASSERT_EQ(used().size(), 2u);
  // Of the 100 uses one was recorded, which leaves 99 for the next entry to report.
  EXPECT_EQ(used()[1].details["suppressed"], 99);
  EXPECT_EQ(used()[1].details["token_id"], id);
  const TimePoint secondUse = value<TimePoint>(lastUsed, id);
  EXPECT_EQ(secondUse, clock.now());

  // Exactly ten minutes after the recorded use still falls in its window.
  clock.set(secondUse + std::chrono::minutes(10));
  ASSERT_EQ(call("POST", "/api/v1/probe", "Bearer " + tok).status, 200);
  EXPECT_EQ(used().size(), 2u);
  EXPECT_EQ(value<TimePoint>(lastUsed, id), secondUse);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(call("POST", "/api/v1/probe", "Bearer " + tok).status, 200);
  ASSERT_EQ(used().size(), 3u);
  // The one left out is the use at exactly ten minutes; the count began again from zero with the
  // second entry.
  EXPECT_EQ(used()[2].details["suppressed"], 1);

  // Refusals: the operator token lacks system.read.
  for (int i = 0; i < 5; ++i) {
    // The refusals come at 0, 10, 20, 30 and 40 seconds, and only the first is written. The clock
    // then stands at 50 seconds.
    ASSERT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).status, 403);
    clock.advance(std::chrono::seconds(10));
  }
  ASSERT_EQ(used().size(), 4u);
  EXPECT_EQ(used()[3].details["method"], "GET");
  // An entry for a refusal has no count at all, which sets it apart from a served use with a count
  // of 0.
  EXPECT_FALSE(used()[3].details.contains("suppressed"));
  clock.advance(std::chrono::seconds(10));  // a minute after the first refusal
  // At exactly 60 seconds a new entry is due. This limit differs from that of served uses, where
  // the exact end still falls inside the window.
  ASSERT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).status, 403);
  EXPECT_EQ(used().size(), 5u);
  // The served uses are counted apart from the refusals.
  clock.advance(std::chrono::minutes(11));
  ASSERT_EQ(call("POST", "/api/v1/probe", "Bearer " + tok).status, 200);
  ASSERT_EQ(used().size(), 6u);
  // The last served use lies twelve minutes back: one minute of refusals and eleven more. The four
  // refusals left out in between do not appear in this count.
  EXPECT_EQ(used()[5].details["suppressed"], 0);
}

TEST_F(APITokens, EveryAuthenticatedUseIsRecorded) {
  const std::string viewerTok = createAPIToken(admin, "viewer");
  const std::string id = idOf(viewerTok);
  const std::string lastUsed = "SELECT last_used_at IS NOT NULL FROM api_tokens WHERE id = $1";
  EXPECT_FALSE(value<bool>(lastUsed, id));

  // Refused for want of the permission: still a use.
  ASSERT_EQ(call("POST", "/api/v1/probe?x=secret", "Bearer " + viewerTok).status, 403);
  EXPECT_TRUE(value<bool>(lastUsed, id));
  auto used = auditRows(admin.tenant, "api.token.used");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].actor, admin.id.str());
  // The comparison takes the whole object: the path stands without the "?x=secret" of the request,
  // and any further key would fail the test.
  EXPECT_EQ(used[0].details, nlohmann::json({{"method", "POST"},
                                             {"path", "/api/v1/probe"},
                                             {"role", "viewer"},
                                             {"token", viewerTok.substr(0, 16)},
                                             {"token_id", id}}));

  // A use that the handler serves is recorded the same way.
  const std::string operatorTok = createAPIToken(admin, "operator");
  ASSERT_EQ(call("POST", "/api/v1/probe", "Bearer " + operatorTok).status, 200);
  EXPECT_TRUE(value<bool>(lastUsed, idOf(operatorTok)));
  used = auditRows(admin.tenant, "api.token.used");
  ASSERT_EQ(used.size(), 2u);
  // Single keys are compared here because the entry of a served use also carries "suppressed".
  EXPECT_EQ(used[1].actor, admin.id.str());
  EXPECT_EQ(used[1].details["token_id"], idOf(operatorTok));
  EXPECT_EQ(used[1].details["role"], "operator");

  // The token text itself is in no audit entry, only its 16-character prefix.
  EXPECT_FALSE(auditMentions(viewerTok.substr(8)));
  // These are the 16 digits right after the stored prefix. Looking for them as well catches an
  // entry that holds more than the prefix but less than the whole token.
  EXPECT_FALSE(auditMentions(viewerTok.substr(16, 16)));
  EXPECT_FALSE(auditMentions(operatorTok.substr(16, 16)));

  // A refusal before the token is known to be good records nothing.
  exec("UPDATE api_tokens SET revoked_at = now(), last_used_at = NULL WHERE id = $1", id);
  ASSERT_EQ(call("GET", "/api/v1/probe", "Bearer " + viewerTok).status, 401);
  // The UPDATE set last_used_at back to NULL, so a stamp by the refused request would show. The
  // two entries from before must stay the only ones.
  EXPECT_FALSE(value<bool>(lastUsed, id));
  EXPECT_EQ(auditRows(admin.tenant, "api.token.used").size(), 2u);
}

TEST_F(APITokens, PageCreatesAndShowsTheTokenOnce) {
  // A whole second, so the stored microseconds compare exactly.
  FakeClock clock(std::chrono::floor<std::chrono::seconds>(real_clock().now()) + std::chrono::hours(1));
  // This clock runs an hour ahead of real time, so an expiry reckoned from the database's now()
  // would miss the exact difference checked below.
  core_->setClock(clock);
  // The same browser must post and then view the list, because the new token is shown to the
  // session that created it.
  Browser b = as(admin);
  ASSERT_EQ(b.get("/admin/api-tokens").status, 200);
  http::Values f;
  f.set("name", "CI-Pipeline");
  f.set("role", "operator");
  f.set("expiry_days", "365");
  // The post answers with a redirect to the list, never with the token:
  // reloading that answer would post again. The list's next view shows it.
  Answer made = b.submit("/admin/api-tokens/create", f);
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.location(), "/admin/api-tokens");
  EXPECT_EQ(made.body.find("plm-api-"), std::string::npos);
  Answer shown = b.get(made.location());
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  const std::string token = find(shown.body, "<code id=\"new-api-token\">(plm-api-[0-9a-f]{64})</code>");
  // 8 characters of scheme and 64 hex digits make 72.
  ASSERT_EQ(token.size(), 72u) << shown.body;
  EXPECT_NE(shown.body.find("Dieser Token wird nur einmal angezeigt."), std::string::npos);
  EXPECT_NE(shown.body.find("data-copy-target=\"new-api-token\""), std::string::npos);
  EXPECT_NE(shown.body.find("Authorization: Bearer " + token), std::string::npos);
  // Another browser of the same user (another session) never sees it.
  EXPECT_EQ(as(admin).get("/admin/api-tokens").body.find(token), std::string::npos);

  // Stored: the hash and the real first 16 characters, never the text.
  const std::string id = idOf(token);
  // Finding the row proves that the stored hash is the SHA-256 of the full text, scheme included.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(value<std::string>("SELECT prefix FROM api_tokens WHERE id = $1", id), token.substr(0, 16));
  EXPECT_EQ(value<std::string>("SELECT role FROM api_tokens WHERE id = $1", id), "operator");
  EXPECT_EQ(value<std::string>("SELECT created_by::text FROM api_tokens WHERE id = $1", id), admin.id.str());
  // row_to_json takes in every column, so a column added later is covered too. The digits contain
  // no LIKE wildcard.
  EXPECT_FALSE(value<bool>("SELECT row_to_json(t)::text LIKE '%' || $1 || '%' FROM api_tokens t", token.substr(8)));
  // 365 × 24 hours after the creation, on the token clock.
  auto expiry = pool().query_value<TimePoint>(ctx(), "SELECT expires_at FROM api_tokens WHERE id = $1", id);
  ASSERT_TRUE(expiry.ok());
  EXPECT_EQ(*expiry - clock.now(), std::chrono::hours(24 * 365));

  auto created = auditRows(admin.tenant, "api_token.created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].actor, admin.id.str());
  // Name and expiry are not part of the entry; the comparison of the whole object would fail if
  // they were added.
  EXPECT_EQ(created[0].details, nlohmann::json({{"prefix", token.substr(0, 16)}, {"role", "operator"}}));
  EXPECT_FALSE(auditMentions(token.substr(16)));

  // The list shows the prefix only, ever after; a reload creates nothing.
  Answer list = b.get("/admin/api-tokens");
  EXPECT_EQ(list.headers.get("Cache-Control"), "no-store");
  // Counted after the page was loaded again, so a reload that created a second token would give 2.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM api_tokens WHERE tenant_id = $1", admin.tenant.str()), 1);
  EXPECT_EQ(list.body.find(token), std::string::npos);
  EXPECT_EQ(list.body.find("Neuer API-Token erzeugt"), std::string::npos);
  EXPECT_NE(list.body.find(token.substr(0, 16)), std::string::npos);
  EXPECT_NE(list.body.find("CI-Pipeline"), std::string::npos);
  EXPECT_NE(list.body.find("admin@example.com"), std::string::npos);
  EXPECT_NE(list.body.find(">nie</td>"), std::string::npos);

  // "Läuft nicht ab" stores no expiry; a name of blanks is kept as sent.
  f.set("name", "   ");
  // The form still holds the role from above; an empty expiry_days is the valid choice of no
  // expiry, unlike the values refused in CreateRefusesBadForms.
  f.set("expiry_days", "");
  ASSERT_EQ(b.submit("/admin/api-tokens/create", f).status, 303);
  // The row is looked up by the three blanks themselves, so a trimmed name would not be found.
  EXPECT_TRUE(value<bool>("SELECT expires_at IS NULL FROM api_tokens WHERE name = $1", "   "));
}

TEST_F(APITokens, TokensAreDrawnFromTheCoresRandomSource) {
  struct Case {
    const char *page, *create, *pattern;
    std::string want;  // the scheme, then 32 (API) or 24 (SCIM) bytes in lowercase hex
  };
  // Each case starts again from seed 7, so both tokens begin with the same bytes: the 48 digits of
  // the SCIM token are the first 48 of the API token's 64. A change in how many bytes are drawn,
  // or in what is drawn before them, shows up here.
  const Case cases[] = {
      {"/admin/api-tokens", "/admin/api-tokens/create", "(plm-api-[0-9a-f]+)",
       "plm-api-d70d3259e4e1cb631c663cf4d73c4c04022ab1ba804098e6cb293e6770eb3a95"},
      {"/admin/scim", "/admin/scim/create", "(scim_[0-9a-f]+)",
       "scim_d70d3259e4e1cb631c663cf4d73c4c04022ab1ba804098e6"},
  };
  for (const Case& c : cases) {
    Browser b = as(admin);
    // Sign-in and the first view come before the seeded source is set; anything they draw must not
    // shift the bytes that the token gets.
    ASSERT_EQ(b.get(c.page).status, 200) << c.page;
    platform::crypto::DeterministicRandom seeded(7);
    core_->setRandom(seeded);
    http::Values f;
    f.set("name", "seeded");
    f.set("role", "operator");
    Answer made = createThrough(b, c.page, c.create, f);
    // Set back before the ASSERT, which may leave the test, and before `seeded` goes out of scope
    // at the end of the round.
    core_->setRandom(platform::crypto::system_random());
    ASSERT_EQ(made.status, 200) << c.create << ": " << made.body;
    EXPECT_EQ(find(made.body, c.pattern), c.want) << c.create;
  }
}

TEST_F(APITokens, CreateRefusesBadForms) {
  Browser b = as(admin);
  // This view gives the browser its form token. Without it each case would end at that check with
  // 403 and never reach the checks of the fields.
  b.get("/admin/api-tokens");
  struct Case {
    const char* name;
    const char* role;
    const char* expiry;
    int status;
    const char* body;
  };
  // Each row has a single bad field. Roles are compared exactly, and "owner" is no role for a
  // token. The expiry must be one of the offered values as text: "30" is accepted elsewhere, "30 "
  // with a blank is not.
  const Case cases[] = {
      {"", "viewer", "", 400, "Name fehlt."},
      {"x", "owner", "", 400, "Ungültige Rolle."},
      {"x", "Viewer", "", 400, "Ungültige Rolle."},
      {"x", "viewer", "7", 400, "Ungültige Gültigkeitsdauer."},
      {"x", "viewer", "30 ", 400, "Ungültige Gültigkeitsdauer."},
  };
  for (const Case& c : cases) {
    http::Values f;
    f.set("name", c.name);
    f.set("role", c.role);
    f.set("expiry_days", c.expiry);
    Answer a = b.submit("/admin/api-tokens/create", f);
    EXPECT_EQ(a.status, c.status) << c.body;
    // The page answers in plain text with a newline, not with the JSON envelope of the public API.
    EXPECT_EQ(a.body, std::string(c.body) + "\n") << c.body;
  }
  // Without the form token nothing is created either.
  http::Values f;
  f.set("name", "x");
  f.set("role", "viewer");
  // post sends the form as it is, while submit adds the form token. The fields are valid, so only
  // the missing token can refuse it.
  EXPECT_EQ(b.post("/admin/api-tokens/create", f).status, 403);
  // The count covers the refused rows of the table as well.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM api_tokens WHERE tenant_id = $1", admin.tenant.str()), 0);
}

TEST_F(APITokens, RevokeAndDelete) {
  auto stranger = seed("stranger@example.com", "admin");
  const std::string tok = createAPIToken(admin, "admin");
  const std::string foreign = createAPIToken(stranger, "admin");
  const std::string id = idOf(tok);
  Browser b = as(admin);
  b.get("/admin/api-tokens");
  auto post = [&](const std::string& path, const std::string& tokenId) {
    http::Values f;
    f.set("token_id", tokenId);
    return b.submit(path, f);
  };

  Answer revoked = post("/admin/api-tokens/revoke", id);
  EXPECT_EQ(revoked.status, 303);
  EXPECT_EQ(revoked.location(), "/admin/api-tokens?revoked=1");
  Answer banner = b.get("/admin/api-tokens?revoked=1");
  EXPECT_NE(banner.body.find("Token wurde widerrufen."), std::string::npos);
  EXPECT_NE(banner.body.find("widerrufen</span>"), std::string::npos);
  // The tenant has just this one token, so the path may not appear anywhere on the page.
  EXPECT_EQ(banner.body.find("/admin/api-tokens/revoke"), std::string::npos);  // no revoke form left
  EXPECT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).status, 401);
  auto revokedRows = auditRows(admin.tenant, "api_token.revoked");
  ASSERT_EQ(revokedRows.size(), 1u);
  EXPECT_EQ(revokedRows[0].details, nlohmann::json({{"token_id", id}}));

  struct Case {
    const char* what;
    const char* path;
    std::string tokenId;
    int status;
    const char* body;
  };
  // Another tenant's token gets the same words as one already revoked or absent, so the answer
  // does not reveal that the id exists. Text that is no id is turned away with 400 before it
  // matters whether a row matches.
  const Case refused[] = {
      {"revoked twice", "/admin/api-tokens/revoke", id, 404, "Token nicht gefunden oder bereits widerrufen."},
      {"another tenant's token", "/admin/api-tokens/revoke", idOf(foreign), 404,
       "Token nicht gefunden oder bereits widerrufen."},
      {"not an id", "/admin/api-tokens/revoke", "42", 400, "Ungültige Token-ID."},
      {"delete another tenant's token", "/admin/api-tokens/delete", idOf(foreign), 404, "Token nicht gefunden."},
      {"delete without an id", "/admin/api-tokens/delete", "", 400, "Ungültige Token-ID."},
  };
  for (const Case& c : refused) {
    Answer a = post(c.path, c.tokenId);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, std::string(c.body) + "\n") << c.what;
  }
  // Neither the revoke nor the delete attempt from the other tenant had an effect.
  EXPECT_EQ(call("GET", "/api/v1/probe", "Bearer " + foreign).status, 200);

  // A revoked token can still be deleted; the two steps are independent.
  Answer deleted = post("/admin/api-tokens/delete", id);
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.location(), "/admin/api-tokens?deleted=1");
  EXPECT_NE(b.get("/admin/api-tokens?revoked=1&deleted=1").body.find("Token wurde gelöscht."), std::string::npos);
  EXPECT_EQ(post("/admin/api-tokens/delete", id).status, 404);
  auto deletedRows = auditRows(admin.tenant, "api_token.deleted");
  ASSERT_EQ(deletedRows.size(), 1u);
  EXPECT_EQ(deletedRows[0].details, nlohmann::json({{"token_id", id}}));
  // While the row was only revoked the guard could say so; with the row gone the token is as
  // unknown as one never issued.
  EXPECT_EQ(call("GET", "/api/v1/probe", "Bearer " + tok).body, envelope("unauthorized", "Ungültiger API-Token."));
}

TEST_F(APITokens, PageShowsStatesAndFollowsThePermissions) {
  const std::string active = createAPIToken(admin, "viewer", "active one");
  const std::string expired = createAPIToken(admin, "operator", "expired one", "30");
  // The expired token was created second and would head the list. Moving created_at back a day
  // puts it behind the active one, which the check of the order below needs, and still leaves its
  // expiry after its creation.
  exec(
      "UPDATE api_tokens SET expires_at = now() - interval '1 hour', created_at = now() - interval '1 day' "
      "WHERE id = $1",
      idOf(expired));
  Answer page = as(admin).get("/admin/api-tokens");
  ASSERT_EQ(page.status, 200);
  EXPECT_LT(page.body.find("active one"), page.body.find("expired one"));  // newest first
  EXPECT_NE(page.body.find("abgelaufen</span>"), std::string::npos);
  EXPECT_NE(page.body.find("aktiv</span>"), std::string::npos);
  EXPECT_NE(page.body.find("Läuft nicht ab"), std::string::npos);

  const std::string empty = "Noch keine API-Tokens vorhanden.";
  // This owner has a tenant of their own, so the empty list also shows that the two tokens above
  // stay within theirs.
  EXPECT_NE(as(seed("fresh@example.com", "owner")).get("/admin/api-tokens").body.find(empty), std::string::npos);

  // These users belong to the tenant that has the tokens, so it is their role that keeps them out,
  // not the tenant.
  for (const char* role : {"operator", "auditor", "viewer"}) {
    auto u =
        authifadapter::testing::seedUser(pool(), ctx(), std::string(role) + "@example.com", "h", role, admin.tenant);
    ASSERT_TRUE(u.ok());
    Browser b = as(*u);
    EXPECT_EQ(b.get("/admin/api-tokens").status, 403) << role;
    EXPECT_EQ(b.post("/admin/api-tokens/revoke", http::Values{}).status, 403) << role;
  }
}

}  // namespace
}  // namespace pellomar::api
