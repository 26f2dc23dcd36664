// The keys page and its forms, and the token rules on the console's clock.
#include <gtest/gtest.h>

#include "internal/api/enroll/enroll_testing.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Browser;

// An empty id still sends the field, with an empty value, which the handlers treat like a missing
// one.
http::Values idForm(const std::string& id) {
  http::Values v;
  v.set("token_id", id);
  return v;
}

class Keys : public testing::EnrollTest {
 protected:
  // The lookup goes by the SHA-256 of the token, as the table is searched by token_hash and not by
  // the token's text.
  std::string reasonOf(const std::string& token) {
    return enroll_->enrollmentRejectReason(ctx(), platform::crypto::sha256_hex(token));
  }
  // When no row matches, the result is the text "error: ..." from the base fixture, which a later
  // test uses to see that a token is gone.
  std::string tokenID(const std::string& token) {
    return text("SELECT id::text FROM enrollment_tokens WHERE token_hash = $1", platform::crypto::sha256_hex(token));
  }
  http::Request& request() { return req_; }
  // Declared before req_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the exchange outlives the request.
  testing::BodyExchange ex_{""};
  http::Request req_{http::RequestParts{}, &ex_};
};

// Follows one token through the form, the redirect, the single page view that shows it and a
// reload, then checks what is left in the table and the audit log.
TEST_F(Keys, ATokenIsShownOnceAndCountedByWhatBecameOfIt) {
  Browser b = signedIn(routes_, admin);
  b.get("/admin/keys");
  const Answer made = b.submit("/admin/keys/create", {});
  ASSERT_EQ(made.status, 303);
  EXPECT_EQ(made.location(), "/admin/keys");
  EXPECT_EQ(made.location().find("plm-enroll"), std::string::npos);
  const Answer shown = b.get("/admin/keys");
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  const std::string token = testing::find(shown.body, "(plm-enroll-[0-9a-f]{48})");
  // The prefix "plm-enroll-" has 11 characters and is followed by 48 hex digits, 59 in all.
  ASSERT_EQ(token.size(), 59u) << shown.body;
  const std::string fp = platform::crypto::sha256_hex(token).substr(0, 8);
  EXPECT_NE(shown.body.find("Fingerprint: <span class=\"mono\">" + fp + "</span>"), std::string::npos);
  // The lifetime is 1800 seconds, or 30 minutes, measured from the test's clock, which has not
  // moved since the token was made. Rounding absorbs fractions of a second lost between the clock
  // and the database.
  EXPECT_EQ(text("SELECT concat_ws('|', fingerprint, created_by_user, round(extract(epoch FROM expires_at - "
                 "$1::timestamptz))) "
                 "FROM enrollment_tokens",
                 platform::text::format_rfc3339_nano(clock_->now())),
            fp + "|Name of admin@example.com|1800");
  // A reload shows the row, never the token again.
  const Answer again = b.get("/admin/keys");
  EXPECT_EQ(again.body.find(token), std::string::npos);
  EXPECT_NE(again.body.find(fp), std::string::npos);
  // One creation gives exactly one entry; the page views before and after it add none.
  EXPECT_EQ(text("SELECT string_agg(action, ',') FROM audit_log WHERE action LIKE 'enrollment_token.%'"),
            "enrollment_token.created");
}

// The keys page lists the tokens of the signed-in user's organisation, not
// those of the installation's first one.
TEST_F(Keys, ThePageShowsTheSessionsOrganisation) {
  Browser first = signedIn(routes_, admin);
  first.get("/admin/keys");
  ASSERT_EQ(first.submit("/admin/keys/create", {}).status, 303);
  const std::string token = testing::find(first.get("/admin/keys").body, "(plm-enroll-[0-9a-f]{48})");
  ASSERT_FALSE(token.empty());
  const std::string fp = platform::crypto::sha256_hex(token).substr(0, 8);
  // Shows that the fingerprint does appear for its owner once the token itself has been displayed.
  // Without this, its absence from the other page would prove nothing.
  EXPECT_NE(first.get("/admin/keys").body.find(fp), std::string::npos);

  const auto second = seed("second@example.com", "admin");
  Browser other = signedIn(routes_, second);
  const Answer page = other.get("/admin/keys");
  // An error page would not contain the fingerprint either, so the status is settled first.
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body.find(fp), std::string::npos);
}

// Each case makes a token at a chosen age, may use or revoke it, then presents it once more. The
// counters checked at the end add up over all cases, so adding a case changes the expected totals.
TEST_F(Keys, ReasonsFollowTheConsoleClockAndTheRow) {
  struct Case {
    const char* name;
    Duration createdAgo;  // by the console's clock, before the database's now
    bool consume, revoke;
    std::string reason;  // after a failed consumption; "success" when it passes
  };
  // The one-second step before presenting puts the 29-minute token at 29:01, inside its 30
  // minutes, and the 30-minute token at 30:01, just past them.
  const std::vector<Case> cases = {
      {"fresh", 0s, false, false, "success"},
      {"29 minutes old", 29min, false, false, "success"},
      {"30 minutes old", 30min, false, false, "expired"},
      {"used", 0s, true, false, "used"},
      {"revoked", 0s, false, true, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint now = real_clock().now();
    clock_->set(now - c.createdAgo);
    const std::string token = createToken();
    ASSERT_FALSE(token.empty());
    clock_->set(now + 1s);  // presented a moment after it was made
    if (c.consume) {
      // Uses the token up for a first agent and counts as a success itself; the attempt below
      // comes from a second agent.
      ASSERT_TRUE(enroll_->validateEnrollmentToken(request(), token, tenant, tenant.str() + "-a").ok());
    }
    if (c.revoke) {
      Browser b = signedIn(routes_, admin);
      b.get("/admin/keys");
      ASSERT_EQ(b.submit("/admin/keys/revoke", idForm(tokenID(token))).status, 303);
    }
    auto got = enroll_->validateEnrollmentToken(request(), token, tenant, tenant.str() + "-b");
    // The reason is asked for only after a failure, because a successful call has just consumed
    // the token and would make it read as used.
    EXPECT_EQ(got.ok() ? "success" : reasonOf(token), c.reason);
    if (!got.ok()) {
      // The caller gets one wording for every refusal; the finer reason is available through
      // enrollmentRejectReason alone.
      EXPECT_EQ(got.error().message(), "invalid or expired token");
    }
  }
  EXPECT_EQ(reasonOf("plm-enroll-unknown"), "invalid");
  // Three successes: the fresh token, the 29-minute one and the first use in the "used" case. The
  // revoked token is the one "invalid"; the unknown token just above is not counted, since
  // enrollmentRejectReason leaves the counters alone.
  EXPECT_EQ(text("SELECT string_agg(labels || '=' || value, ' ' ORDER BY labels) FROM metric_counters "
                 "WHERE name = 'pellomar_enrollment_total'"),
            "{result=\"expired\"}=1 {result=\"invalid\"}=1 {result=\"success\"}=3 {result=\"used\"}=1");
}

TEST_F(Keys, RevokeAndDeleteAnswerByTheRowTheyHit) {
  const std::string token = createToken();
  const std::string id = tokenID(token);
  Browser b = signedIn(routes_, admin);
  b.get("/admin/keys");
  struct Case {
    const char* path;
    std::string tokenID;
    int status;
    std::string body;  // or the redirect target
  };
  // The order matters, as the last four cases act on one token: the first revocation hits, the
  // second finds nothing left to revoke, the deletion still hits the revoked row, and the second
  // deletion finds no row. A malformed id is answered differently by the two forms.
  const std::vector<Case> cases = {
      {"/admin/keys/revoke", "", 400, "Token-ID fehlt.\n"},
      {"/admin/keys/delete", "", 400, "Token-ID fehlt.\n"},
      {"/admin/keys/revoke", "not-a-uuid", 500, "Token-Zurückziehung fehlgeschlagen.\n"},
      {"/admin/keys/delete", "not-a-uuid", 404, "Token nicht gefunden.\n"},
      {"/admin/keys/revoke", id, 303, "/admin/keys?revoked=1"},
      {"/admin/keys/revoke", id, 404, "Token nicht gefunden oder bereits verbraucht/widerrufen.\n"},
      {"/admin/keys/delete", id, 303, "/admin/keys?deleted=1"},
      {"/admin/keys/delete", id, 404, "Token nicht gefunden.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.tokenID);
    const Answer a = b.submit(c.path, idForm(c.tokenID));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.status == 303 ? a.location() : a.body, c.body);
  }
  // A delete removes an active token too.
  const std::string active = createToken();
  b.get("/admin/keys");
  EXPECT_EQ(b.submit("/admin/keys/delete", idForm(tokenID(active))).status, 303);
  EXPECT_EQ(text("SELECT count(*)::text FROM enrollment_tokens"), "0");
  EXPECT_EQ(b.get("/admin/keys?revoked=1&deleted=1").body.find("Token wurde widerrufen."), std::string::npos);
  EXPECT_NE(b.get("/admin/keys?revoked=1&deleted=1").body.find("Token wurde gelöscht."), std::string::npos);
  const std::string en = b.get("/admin/keys?deleted=1&lang=en").body;
  EXPECT_NE(en.find("role=\"status\">Token deleted.</div>"), std::string::npos) << en;
  EXPECT_EQ(en.find("Alle Enrollment-Tokens"), std::string::npos);
  b.get("/admin/keys?lang=de");
  // Without the form's token nothing happens.
  const std::string kept = createToken();
  EXPECT_EQ(b.post("/admin/keys/revoke", idForm(tokenID(kept))).status, 403);
}

// Covers both sides of the purge limit, then the page as seen by roles that may read tokens but
// not manage them.
TEST_F(Keys, PurgeAtSevenDaysAndReadersSeeNoForms) {
  const TimePoint now = real_clock().now();
  // With the 30-minute lifetime this token expired at now minus 7 days and 1 minute, so it lies
  // before the cutoff.
  clock_->set(now - 7 * 24h - 31min);  // expired 7 days and a minute ago
  const std::string old = createToken();
  // Made 7 days less 29 minutes ago, this one expired 6 days, 23 hours and 1 minute ago, so it
  // lies inside the limit and must stay listed.
  clock_->set(now - 7 * 24h + 29min);  // expired a minute short of 7 days
  const std::string young = createToken();
  clock_->set(now);
  Browser b = signedIn(routes_, admin);
  // Capturing starts after both tokens exist, so the single expected line belongs to the page view
  // below. Creating the second token also loads the page, but with the clock a week back, where
  // the first is not yet due.
  platform::base::testing::LogCapture log;
  const Answer page = b.get("/admin/keys");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[keys] auto-purge removed 1 expired token(s)"});
  EXPECT_EQ(tokenID(old).rfind("error:", 0), 0u);
  EXPECT_NE(page.body.find("abgelaufen"), std::string::npos);
  // The remaining token has expired, yet its delete form is offered, as deletion does not depend
  // on the state.
  EXPECT_NE(page.body.find("/admin/keys/delete"), std::string::npos);

  for (const char* role : {"auditor", "viewer"}) {
    SCOPED_TRACE(role);
    // A reader of the same organisation, which the tokens belong to.
    auto reader = authifadapter::testing::seedUser(pool(), ctx(), std::string(role) + "@example.com",
                                                   testing::testPasswordHash(), role, admin.tenant);
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    Browser rb = signedIn(routes_, *reader);
    const Answer seen = rb.get("/admin/keys");
    ASSERT_EQ(seen.status, 200);
    // The row itself must be visible, so that the missing forms below are due to the role and not
    // to an empty list.
    EXPECT_NE(seen.body.find(platform::crypto::sha256_hex(young).substr(0, 8)), std::string::npos);
    EXPECT_EQ(seen.body.find("/admin/keys/create"), std::string::npos);
    EXPECT_EQ(seen.body.find("/admin/keys/delete"), std::string::npos);
    // Hiding the form is not enough; a reader who sends the request anyway has to be refused too.
    EXPECT_EQ(rb.submit("/admin/keys/create", {}).status, 403);
  }
}

}  // namespace
}  // namespace pellomar::api
