/*
 * Drives the second-factor pages over HTTP as a browser would, with password sign-in, hidden form
 * fields and redirects, and checks the database, the audit entries and the log behind them. The
 * fixture enrols an account and keeps its secret, time step and recovery codes, from which tests
 * compute codes for chosen steps. Since an accepted step is recorded, the order of sign-ins within
 * a test matters: after an enrolment the next code has to come from a later step. Several Browser
 * objects on one account stand for separate sessions, and their wrong tries count toward one
 * limit.
 */
#include <gtest/gtest.h>

#include "internal/api/identity/identity_testing.hpp"
#include "internal/auth/recovery.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/user_store.hpp"
#include "internal/platform/base/log.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;
using testing::hidden;
using testing::IdentityServerTest;

class MFA : public IdentityServerTest {
 protected:
  // Signs the owner in and enrols a factor; the secret and the codes shown.
  struct Enrolled {
    std::string secret;
    int64_t step = 0;  // the time step of the code that confirmed the enrolment
    std::vector<std::string> codes;
    // Works from the recorded step and not from the clock, so code(0) is exactly the code that
    // confirmed the enrolment, however long the test has run since.
    std::string code(int64_t offset) const { return *auth::TOTPForStep(secret, step + offset); }
  };
  // Runs a whole first enrolment in the given browser, whose session is complete afterwards. It
  // expects an account that has no factor yet and is obliged to have one, because the password
  // sign-in must lead to the setup page.
  Enrolled enrol(Browser& b, const std::string& email) {
    EXPECT_EQ(signIn(b, email).location(), "/mfa/setup");
    auto page = b.get("/mfa/setup");
    EXPECT_EQ(page.status, 200);
    Enrolled e;
    e.secret = hidden(page.body, "secret");
    http::Values f;
    f.set("secret", e.secret);
    f.set("secret_sig", hidden(page.body, "secret_sig"));
    e.step = auth::TOTPStep(real_clock().now());
    f.set("totp_code", e.code(0));
    auto done = b.submit("/mfa/setup", f);
    EXPECT_EQ(done.status, 200) << done.body;
    const std::string pre = testing::find(done.body, "<pre class=\"recovery-codes\">([^<]*)</pre>");
    std::string line;
    // Splits the block into codes. A line is added only when its newline arrives, so the page has
    // to end the last code with one too.
    for (char c : pre) {
      if (c == '\n') {
        if (!line.empty()) e.codes.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return e;
  }
  // Opens the page before posting, so that the browser holds a form token, and sends a single
  // field. A refused code comes back as the page with status 200, an accepted one as a redirect
  // with 303.
  Answer verify(Browser& b, const std::string& field, const std::string& value) {
    b.get("/mfa/verify");
    http::Values f;
    f.set(field, value);
    return b.submit("/mfa/verify", f);
  }
};

TEST_F(MFA, EnrolmentStoresTheSecretSealedAndCompletesTheSession) {
  auto owner = seed("owner@example.com", "owner");
  Browser b(handler());
  auto e = enrol(b, "owner@example.com");
  ASSERT_EQ(e.secret.size(), 32u);
  ASSERT_EQ(e.codes.size(), 8u);
  EXPECT_EQ(b.get("/admin/jobs").status, 200);  // the session is live now

  const std::string stored = *core_->svc().users().GetUserMFA(ctx(), owner.id);
  // Sealed values begin with sb1:, and the plain secret must not appear anywhere inside.
  EXPECT_EQ(stored.rfind("sb1:", 0), 0u);
  EXPECT_EQ(stored.find(e.secret), std::string::npos);
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1",
                                         owner.id.str()),
            8);
  // Only hashes are stored.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM user_recovery_codes WHERE code_hash = $1",
                                         auth::HashRecoveryCode(e.codes[0])),
            1);
  // Enrolment completes the session by itself, so no mfa_verified entry comes between or after
  // these two.
  EXPECT_EQ(auditActions(), (std::vector<std::string>{"login_success", "mfa_setup"}));
  // Enrolled: the setup page now sends to verification.
  EXPECT_EQ(b.get("/mfa/setup").location(), "/mfa/verify");
}

TEST_F(MFA, CodesAreAcceptedOnce) {
  seed("owner@example.com", "owner");
  Browser b(handler());
  auto e = enrol(b, "owner@example.com");

  // The enrolment code itself cannot sign in again.
  Browser c(handler());
  ASSERT_EQ(signIn(c, "owner@example.com").location(), "/mfa/verify");
  // The code is genuine, but finishEnrolment stored its step, so the store reports it as used and
  // the session stays pending.
  auto replay = verify(c, "totp_code", e.code(0));
  EXPECT_EQ(replay.status, 200);
  EXPECT_NE(replay.body.find("Ungültiger Code. Bitte erneut versuchen."), std::string::npos);
  EXPECT_EQ(c.get("/admin/jobs").location(), "/mfa/verify");

  // The next step's code works once.
  auto ok = verify(c, "totp_code", e.code(1));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.location(), "/admin/dashboard");
  Browser d(handler());
  signIn(d, "owner@example.com");
  // With the enrolment at step 100, the sign-in above used 101. From then on 101 is refused as
  // used and 100 as older, in a new session as well, because the step is kept with the user.
  EXPECT_EQ(verify(d, "totp_code", e.code(1)).status, 200);
  EXPECT_EQ(verify(d, "totp_code", e.code(0)).status, 200);  // an older step
}

TEST_F(MFA, RecoveryCodes) {
  seed("owner@example.com", "owner");
  Browser b(handler());
  auto e = enrol(b, "owner@example.com");
  ASSERT_EQ(e.codes.size(), 8u);
  const std::string code = e.codes[2];

  Browser c(handler());
  signIn(c, "owner@example.com");
  auto page = c.get("/mfa/verify");
  EXPECT_NE(page.body.find("name=\"recovery_code\""), std::string::npos);
  // A trailing space and lower case both change the hash, and the entry is hashed as typed, so
  // each of them counts as a wrong code. Neither spends the real one, which works right after.
  for (const std::string& typo : {std::string(code) + " ", [&] {
                                    std::string l = code;
                                    for (auto& ch : l)
                                      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                                    return l;
                                  }()}) {
    auto a = verify(c, "recovery_code", typo);
    EXPECT_NE(a.body.find("Ungültiger oder bereits verwendeter Wiederherstellungscode."), std::string::npos);
  }
  EXPECT_EQ(verify(c, "recovery_code", code).location(), "/admin/dashboard");
  Browser d(handler());
  signIn(d, "owner@example.com");
  EXPECT_NE(verify(d, "recovery_code", code).body.find("bereits verwendeter"), std::string::npos);
  EXPECT_NE(verify(d, "totp_code", "").body.find("Bitte einen TOTP-Code oder Wiederherstellungscode eingeben."),
            std::string::npos);

  // A correct TOTP code sent together with a recovery code verifies by TOTP
  // and leaves the recovery code unused.
  Browser x(handler());
  signIn(x, "owner@example.com");
  x.get("/mfa/verify");
  http::Values f;
  f.set("totp_code", codeNow(e.secret, 1));
  f.set("recovery_code", e.codes[5]);
  EXPECT_EQ(x.submit("/mfa/verify", f).status, 303);
  EXPECT_EQ(std::get<std::string>(audits.back().details[0].second), "totp");
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(),
                                         "SELECT count(*) FROM user_recovery_codes WHERE code_hash = $1 "
                                         "AND used_at IS NULL",
                                         auth::HashRecoveryCode(e.codes[5])),
            1);
}

TEST_F(MFA, UnusableCodesAreWrongCodes) {
  seed("owner@example.com", "owner");
  Browser b(handler());
  auto e = enrol(b, "owner@example.com");
  // The length is given because a plain literal would end at the zero byte and leave an empty
  // string.
  const std::string nul("\0", 1);
  struct Case {
    std::string field, value, message;
  };
  // The first three have six bytes like a real code, so a length check alone does not catch them;
  // the zero bytes would cut a value short if it were handled as C text. A lone zero byte in
  // recovery_code is not empty, so it is answered as a wrong code and not with the request to
  // enter one. Six wrong tries stay below the limit of ten.
  const Case cases[] = {
      {"totp_code", e.code(1).substr(0, 5) + nul, "Ungültiger Code. Bitte erneut versuchen."},
      {"totp_code", nul + e.code(1).substr(1), "Ungültiger Code. Bitte erneut versuchen."},
      {"totp_code", "\xff\xfe\xfd\xfc\xfb\xfa", "Ungültiger Code. Bitte erneut versuchen."},
      {"recovery_code", e.codes[0] + nul, "Ungültiger oder bereits verwendeter Wiederherstellungscode."},
      {"recovery_code", nul, "Ungültiger oder bereits verwendeter Wiederherstellungscode."},
      {"recovery_code", "\xff" + e.codes[0].substr(1), "Ungültiger oder bereits verwendeter Wiederherstellungscode."},
  };
  Browser c(handler());
  ASSERT_EQ(signIn(c, "owner@example.com").location(), "/mfa/verify");
  for (const Case& k : cases) {
    auto a = verify(c, k.field, k.value);
    EXPECT_EQ(a.status, 200) << k.field << " " << http::query_escape(k.value);
    EXPECT_NE(a.body.find(k.message), std::string::npos) << k.field << " " << http::query_escape(k.value);
  }
  EXPECT_EQ(c.get("/admin/jobs").location(), "/mfa/verify");  // still pending
  // Nothing was spent: the codes next to the broken ones still work.
  EXPECT_EQ(verify(c, "recovery_code", e.codes[0]).location(), "/admin/dashboard");
}

// A stored secret that does not open (another key file, a value sealed for
// another user, damage) is a factor that cannot be checked, never none:
// the account is locked. The password sign-in refuses with the reason, for
// every role; a session from before gets no page of the second factor; and
// no enrolment replaces the stored value, not even one offered before or
// confirmed by a recovery code. The log names the user, not the value.
TEST_F(MFA, AnUnreadableSecretLocksTheAccount) {
  // Two roles, because the owner must enrol and the operator need not; the third account only
  // lends its id as a foreign sealing context.
  auto owner = seed("owner@example.com", "owner");
  auto op = seed("op@example.com", "operator");
  auto other = seed("other@example.com", "owner");
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  const std::string recovery = "AAAA-AAAA-AAAA-AAAA";
  auth::Key32 foreignKey{};
  foreignKey.fill(7);
  const auth::SecretBox foreignBox(foreignKey);
  auto box = core_->secretBox();
  ASSERT_TRUE(box.ok());
  const std::string lockedText = std::string(kSecondFactorLockedMessage);
  const std::pair<const char*, std::string> stored[] = {
      {"not sealed at all", "sb1:x"},
      {"sealed under another key", *foreignBox.Seal(secret, mfaSecretContext(owner.id))},
      {"sealed for another user", *(*box)->Seal(secret, mfaSecretContext(other.id))},
  };
  for (const auto& [what, value] : stored) {
    SCOPED_TRACE(what);
    // Writes straight to the store, past the handlers, for both accounts, and puts back one unused
    // recovery code each time. No time step is passed along with it.
    auto setStored = [&](const std::string& v) {
      for (const auto* u : {&owner, &op}) {
        ASSERT_TRUE(
            core_->svc().users().SetUserMFA(ctx(), u->id, v, {auth::HashRecoveryCode(recovery)}, std::nullopt).ok());
      }
    };
    // Sessions opened while no factor was stored: the owner's pending with
    // an enrolment offered, the operator's complete (with a form token from
    // a page it may see). Each case starts with fresh sign-in limits.
    identity_ = makeIdentity(*core_);
    // An empty value is an account without a factor, which both sign-ins below need in order to
    // succeed.
    setStored("");
    Browser pending(handler());
    // The owner's session stops at the setup page and stays pending, while the operator's is
    // complete at once; that gives one session for each side of the second step.
    ASSERT_EQ(signIn(pending, "owner@example.com").location(), "/mfa/setup");
    const Answer offer = pending.get("/mfa/setup");
    ASSERT_EQ(offer.status, 200);
    Browser full(handler());
    ASSERT_EQ(signIn(full, "op@example.com", testing::kPassword, "/admin/jobs").location(), "/admin/jobs");
    ASSERT_EQ(full.get("/mfa/setup").status, 200);
    setStored(value);
    // Drops the entries made so far, so that the check on the reasons sees only the refused
    // sign-ins.
    audits.clear();

    std::vector<std::string> lines;
    // The sink holds lines by reference, and lines dies with this pass of the loop, which is why
    // the sink is removed again before the checks start.
    log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
    struct Step {
      const char* what;
      Answer answer;
    };
    std::vector<Step> steps;
    for (const char* email : {"owner@example.com", "op@example.com"}) {
      Browser b(handler());
      steps.push_back({email, signIn(b, email, testing::kPassword, "/admin/jobs")});
      // No session came of it.
      EXPECT_EQ(b.get("/admin/jobs").location(), "/login?next=%2Fadmin%2Fjobs") << email;
    }
    steps.push_back({"pending: any guarded page", pending.get("/admin/jobs")});
    steps.push_back({"pending: verification page", pending.get("/mfa/verify")});
    steps.push_back({"pending: enrolment page", pending.get("/mfa/setup")});
    // A complete and correct form, so the lock is the only thing that can turn it down.
    http::Values enrolment;
    enrolment.set("secret", hidden(offer.body, "secret"));
    enrolment.set("secret_sig", hidden(offer.body, "secret_sig"));
    enrolment.set("totp_code", codeNow(hidden(offer.body, "secret")));
    steps.push_back({"pending: the enrolment offered before", pending.submit("/mfa/setup", enrolment)});
    http::Values byRecovery;
    byRecovery.set("recovery_code", recovery);
    steps.push_back({"pending: a recovery code", pending.submit("/mfa/verify", byRecovery)});
    const Answer replacePage = full.get("/mfa/reenroll");
    steps.push_back({"complete: replacement page", replacePage});
    // The signature in it was made for setup and for the owner's session. That does not matter
    // here, because the lock answers before the signature is looked at.
    http::Values replacement = enrolment;
    replacement.set("recovery_code", recovery);
    steps.push_back({"complete: replacement by a recovery code", full.submit("/mfa/reenroll", replacement)});
    log::set_sink(nullptr);

    // Besides giving the reason, no answer may offer a secret, since enrolling it would replace
    // the locked factor.
    for (const Step& st : steps) {
      EXPECT_EQ(st.answer.status, 403) << st.what << ": " << st.answer.body;
      EXPECT_NE(st.answer.body.find(lockedText), std::string::npos) << st.what << ": " << st.answer.body;
      EXPECT_EQ(st.answer.body.find("name=\"secret\""), std::string::npos) << st.what;
    }
    // The stored value stands, and so does the recovery code.
    for (const auto* u : {&owner, &op}) EXPECT_EQ(*core_->svc().users().GetUserMFA(ctx(), u->id), value);
    // Still 1, although the right recovery code was sent: handleMFAVerify checks the lock before
    // it reaches ConsumeRecoveryCode.
    EXPECT_EQ(*pool().query_value<int64_t>(ctx(),
                                           "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1 "
                                           "AND used_at IS NULL",
                                           owner.id.str()),
              1);
    std::vector<std::string> reasons;
    for (const auto& e : audits) {
      EXPECT_EQ(e.action, "login_failed");
      for (const auto& [k, v] : e.details) {
        if (k == "reason") reasons.push_back(std::get<std::string>(v));
      }
    }
    // One refusal for each password sign-in, the owner's and the operator's. The refused pages add
    // no reason of their own.
    EXPECT_EQ(reasons, (std::vector<std::string>{"second_factor_locked", "second_factor_locked"}));
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l.find(value), std::string::npos) << l;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(owner.id.str()) != std::string::npos; }));
  }
  // Once the value opens again (the key restored), the factor is asked for.
  identity_ = makeIdentity(*core_);
  // Sealed with the server's own box and the owner's id, so this one opens. With no step passed,
  // the current code can be used straight away below.
  ASSERT_TRUE(core_->svc()
                  .users()
                  .SetUserMFA(ctx(), owner.id, *(*box)->Seal(secret, mfaSecretContext(owner.id)),
                              {auth::HashRecoveryCode(recovery)}, std::nullopt)
                  .ok());
  Browser c(handler());
  EXPECT_EQ(signIn(c, "owner@example.com").location(), "/mfa/verify");
  EXPECT_EQ(verify(c, "totp_code", codeNow(secret)).location(), "/admin/dashboard");
}

TEST_F(MFA, VerificationIsRateLimited) {
  seed("owner@example.com", "owner");
  Browser b(handler());
  auto e = enrol(b, "owner@example.com");
  Browser c(handler());
  signIn(c, "owner@example.com");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(verify(c, "totp_code", "000000").status, 200) << i;
  // The eleventh try carries a right code and is refused all the same, because handleMFAVerify
  // asks the limiter before it looks at the code. The enrolment in the other browser did not
  // count, as it does not go through the limiter.
  auto a = verify(c, "totp_code", codeNow(e.secret, 1));
  EXPECT_EQ(a.status, 429);
  EXPECT_NE(a.body.find("Zu viele Versuche. Bitte später erneut versuchen."), std::string::npos);
}

TEST_F(MFA, OnlyTheIssuedSecretCanBeEnrolled) {
  auto owner = seed("owner@example.com", "owner");
  Browser b(handler());
  signIn(b, "owner@example.com");
  auto page = b.get("/mfa/setup");
  const std::string sig = hidden(page.body, "secret_sig");
  const std::string mine = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";  // the attacker's own secret
  struct Case {
    const char* name;
    std::string secret, sig;
  };
  // Each case breaks one link of the signature: the hash covers another secret, there is no dot to
  // split at, or the hash itself differs.
  const Case cases[] = {
      {"foreign secret with the page's signature", mine, sig},
      {"foreign secret without a signature", mine, ""},
      {"issued secret with a damaged signature", hidden(page.body, "secret"), sig.substr(0, sig.size() - 1) + "x"},
  };
  for (const Case& c : cases) {
    http::Values f;
    f.set("secret", c.secret);
    f.set("secret_sig", c.sig);
    // The code fits the secret sent, so a refusal can only come from the signature.
    f.set("totp_code", codeNow(c.secret));
    auto a = b.submit("/mfa/setup", f);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_NE(a.body.find("Die Einrichtung ist abgelaufen."), std::string::npos) << c.name;
    EXPECT_NE(hidden(a.body, "secret"), c.secret) << c.name;  // a fresh secret is offered
  }
  EXPECT_EQ(*core_->svc().users().GetUserMFA(ctx(), owner.id), "");

  // A secret issued to another session does not serve this one either.
  Browser other(handler());
  // Same user, but the session id is part of the signed message, so a genuine offer is bound to
  // the browser it was made for.
  signIn(other, "owner@example.com");
  auto page2 = other.get("/mfa/setup");
  http::Values f;
  f.set("secret", hidden(page2.body, "secret"));
  f.set("secret_sig", hidden(page2.body, "secret_sig"));
  f.set("totp_code", codeNow(hidden(page2.body, "secret")));
  EXPECT_NE(b.submit("/mfa/setup", f).body.find("Die Einrichtung ist abgelaufen."), std::string::npos);

  // A wrong code keeps the issued secret on the page.
  http::Values g;
  g.set("secret", hidden(page.body, "secret"));
  g.set("secret_sig", sig);
  g.set("totp_code", "12345");
  auto wrong = b.submit("/mfa/setup", g);
  EXPECT_NE(wrong.body.find("Ungültiger Code. Bitte die Authenticator-App prüfen und erneut versuchen."),
            std::string::npos);
  // The signature held, so handleMFASetup offers the same secret again and the entry in the user's
  // app remains usable.
  EXPECT_EQ(hidden(wrong.body, "secret"), hidden(page.body, "secret"));
  g.set("totp_code", "");
  EXPECT_NE(b.submit("/mfa/setup", g).body.find("Bitte den Code aus der Authenticator-App eingeben."),
            std::string::npos);
}

TEST_F(MFA, Replacement) {
  auto owner = seed("owner@example.com", "owner");
  Browser b(handler());
  auto e = enrol(b, "owner@example.com");

  auto page = b.get("/mfa/reenroll");
  ASSERT_EQ(page.status, 200);
  const std::string fresh = hidden(page.body, "secret");
  const std::string sig = hidden(page.body, "secret_sig");
  // Each post carries the signature of the first page. It may be sent several times, because it is
  // bound to the session, the secret and the hour, not to a single use.
  auto post = [&](const std::string& current, const std::string& recovery, const std::string& secret,
                  const std::string& code) {
    http::Values f;
    f.set("secret", secret);
    f.set("secret_sig", sig);
    f.set("totp_code", code);
    f.set("current_totp_code", current);
    f.set("recovery_code", recovery);
    return b.submit("/mfa/reenroll", f);
  };
  // The new code is right in these two; the current factor alone is what fails.
  EXPECT_NE(post("000000", "", fresh, codeNow(fresh)).body.find("Aktueller TOTP-Code ungültig."), std::string::npos);
  EXPECT_NE(post("", "", fresh, codeNow(fresh)).body.find("Bitte den aktuellen TOTP-Code oder einen"),
            std::string::npos);
  // Confirmed by a recovery code but without a new code: the code is spent.
  auto spent = post("", e.codes[0], fresh, "");
  // Replacing checks the old factor first, so the recovery code was consumed before the missing
  // new code was noticed. The new secret stays on the page, as its signature is good.
  EXPECT_NE(spent.body.find("Neues Secret und neuer TOTP-Code sind erforderlich."), std::string::npos);
  EXPECT_EQ(hidden(spent.body, "secret"), fresh);
  EXPECT_NE(post("", e.codes[0], fresh, codeNow(fresh)).body.find("bereits verwendeter"), std::string::npos);
  EXPECT_NE(post("", e.codes[1], fresh, "000000").body.find("Der Code zur neuen Authenticator-App ist ungültig."),
            std::string::npos);

  // The enrolment used the current step of the old secret, so the confirmation takes the next one.
  // This is the sixth post, still within the limit of ten.
  auto done = post(codeNow(e.secret, 1), "", fresh, codeNow(fresh));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("recovery-codes"), std::string::npos);
  EXPECT_EQ(auditActions().back(), "mfa_reenroll");
  // The old factor is gone: its codes and its recovery codes no longer work.
  Browser c(handler());
  signIn(c, "owner@example.com");
  EXPECT_EQ(verify(c, "totp_code", codeNow(e.secret)).status, 200);
  // This code was never used. It is refused because the replacement put a new set in place of the
  // old, and the count further down is 8, not 16.
  EXPECT_NE(verify(c, "recovery_code", e.codes[3]).body.find("bereits verwendeter"), std::string::npos);
  // The replacement stored the step of the new factor's confirming code over the old one's. With
  // the enrolment at step 100, the old factor was last used at 101 and the new one starts from
  // 100, so its code for 101 passes.
  EXPECT_EQ(verify(c, "totp_code", codeNow(fresh, 1)).location(), "/admin/dashboard");
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM user_recovery_codes WHERE user_id = $1",
                                         owner.id.str()),
            8);
  EXPECT_EQ(b.get("/admin/jobs").status, 200);  // the replacing session stays
}

// A page that shows a TOTP secret or recovery codes must stay out of every
// cache, like the answer that shows a new API token.
TEST_F(MFA, PagesWithSecretsAreNotStored) {
  seed("owner@example.com", "owner");
  Browser b(handler());
  ASSERT_EQ(signIn(b, "owner@example.com").location(), "/mfa/setup");
  auto setup = b.get("/mfa/setup");
  const std::string secret = hidden(setup.body, "secret");
  auto form = [&](const Answer& page, const std::string& code) {
    http::Values f;
    f.set("secret", hidden(page.body, "secret"));
    f.set("secret_sig", hidden(page.body, "secret_sig"));
    f.set("totp_code", code);
    return f;
  };
  auto setupAgain = b.submit("/mfa/setup", form(setup, "000000"));
  // Built from the first page again; the wrong try in between did not void its signature.
  auto setupDone = b.submit("/mfa/setup", form(setup, codeNow(secret)));
  auto reenroll = b.get("/mfa/reenroll");
  http::Values wrong = form(reenroll, codeNow(hidden(reenroll.body, "secret")));
  wrong.set("current_totp_code", "000000");
  auto reenrollAgain = b.submit("/mfa/reenroll", wrong);
  http::Values right = form(reenroll, codeNow(hidden(reenroll.body, "secret")));
  right.set("current_totp_code", codeNow(secret, 1));
  auto reenrollDone = b.submit("/mfa/reenroll", right);
  const std::pair<const char*, const Answer*> pages[] = {
      {"enrolment page", &setup},
      {"enrolment with a wrong code", &setupAgain},
      {"recovery codes after enrolment", &setupDone},
      {"replacement page", &reenroll},
      {"replacement with a wrong code", &reenrollAgain},
      {"recovery codes after replacement", &reenrollDone},
  };
  // All six have status 200, the redrawn error pages too, so the header must not depend on
  // success. With no-store, caches may not keep any copy of the answer.
  for (const auto& [what, a] : pages) {
    EXPECT_EQ(a->status, 200) << what << "\n" << a->body;
    EXPECT_EQ(std::string(a->headers.get("Cache-Control")), "no-store") << what;
  }
  EXPECT_NE(setupDone.body.find("recovery-codes"), std::string::npos);
  EXPECT_NE(reenrollDone.body.find("recovery-codes"), std::string::npos);
}

TEST_F(MFA, OperatorMayEnrolThroughReplacement) {
  seed("op@example.com", "operator");
  Browser b(handler());
  // An operator without a factor gets a full session from the password alone.
  ASSERT_EQ(signIn(b, "op@example.com").location(), "/admin/dashboard");
  EXPECT_EQ(b.get("/mfa/reenroll").location(), "/mfa/setup");
  auto page = b.get("/mfa/setup");
  ASSERT_EQ(page.status, 200);
  const std::string secret = hidden(page.body, "secret");
  http::Values f;
  f.set("secret", secret);
  f.set("secret_sig", hidden(page.body, "secret_sig"));
  f.set("totp_code", codeNow(secret));
  EXPECT_EQ(b.submit("/mfa/setup", f).status, 200);
  // From now on the operator is asked for it.
  Browser c(handler());
  // Enrolling was a choice, but once a factor is stored the sign-in asks for it, for operators as
  // for owners.
  EXPECT_EQ(signIn(c, "op@example.com").location(), "/mfa/verify");
}

TEST_F(MFA, ReplacementConfirmationIsRateLimited) {
  seed("owner@example.com", "owner");
  Browser b(handler());
  enrol(b, "owner@example.com");
  auto page = b.get("/mfa/reenroll");
  // With i from 0 to 9 there are ten wrong confirmations, each answered with the page; i = 10 is
  // the eleventh and gets 429. No new secret is sent, but the limiter and the check of the current
  // code come before that would be noticed.
  for (int i = 0; i < 11; ++i) {
    http::Values f;
    f.set("current_totp_code", "000000");
    auto a = b.submit("/mfa/reenroll", f);
    EXPECT_EQ(a.status, i < 10 ? 200 : 429) << i;
  }
}

}  // namespace
}  // namespace pellomar::api

namespace pellomar::api {
namespace {

// Every sign-in, second-factor and password page drawn from its template in
// both languages: the texts the table translates switch, the others stay.
TEST_F(MFA, PagesRenderInBothLanguages) {
  // One row for each language, with the texts each page must contain. Markup around a text pins it
  // to its place, such as a label or a button, where the bare word could also occur elsewhere.
  struct Case {
    std::string lang;
    std::vector<std::string> login, setup, done, reenroll, password, verify;
  };
  // The QR code is an image inside the page itself, so this marker is the same in both languages
  // and the browser needs no second request for it.
  const std::vector<std::string> mfaStatic = {"src=\"data:image/png;base64,"};
  const Case cases[] = {
      {"de",
       {"<title>Anmelden — Pellomar Viredevuru</title>", "Lokale Anmeldung für diese Installation.", ">E-Mail</label>",
        ">Passwort</label>", ">Anmelden</button>", "pellomar-theme", "/sw.js"},
       {"<title>MFA einrichten — Pellomar Viredevuru</title>",
        "2. Geben Sie den 6-stelligen Code zur Bestätigung ein:", "Einrichtung abschließen", ">Abmelden</button>"},
       {"MFA erfolgreich eingerichtet", "Ihr zweiter Faktor ist jetzt aktiv.", "Wiederherstellungscodes",
        "href=\"/admin/dashboard\"", "Weiter zur Konsole"},
       {"<title>MFA neu einrichten — Pellomar Viredevuru</title>", "Neuer TOTP-Code (aus der neuen App)",
        "Aktueller TOTP-Code (zur Bestätigung)", "Stattdessen Wiederherstellungscode verwenden",
        "placeholder=\"XXXX-XXXX-XXXX-XXXX\"", "Zweiten Faktor ersetzen", ">Abmelden</button>"},
       {"<title>Passwort ändern — Pellomar Viredevuru</title>", "Lokales Anmelde-Passwort dieses Kontos ersetzen.",
        "Zurück zur IdP", "<label for=\"current_password\">Aktuelles Passwort</label>",
        "<p class=\"field-help\">Mindestens 8 Zeichen.</p>", "Neues Passwort bestätigen", "Passwort speichern",
        ">Abmelden</button>"},
       {"<title>Zweiter Faktor — Pellomar Viredevuru</title>",
        "Bitte geben Sie den Code aus Ihrer Authenticator-App ein.", ">TOTP-Code</label>", ">Bestätigen</button>",
        "Wiederherstellungscode verwenden", "Code einlösen", ">Abmelden</button>"}},
      {"en",
       {"<title>Sign in — Pellomar Viredevuru</title>", "Local sign-in for this installation.", ">Email</label>",
        ">Password</label>", ">Sign in</button>"},
       {"<title>Set up MFA — Pellomar Viredevuru</title>", "2. Enter the 6-digit code to confirm:", "Finish setup",
        "Or enter this key by hand:", "alt=\"QR code\"", ">Sign out</button>"},
       {"MFA set up successfully", "Your second factor is now active.", "Recovery codes", "Continue to the console"},
       {"<title>Set up MFA again — Pellomar Viredevuru</title>", "New TOTP code (from the new app)",
        "Use a recovery code instead", "Replace second factor", ">Sign out</button>"},
       {"<title>Change password — Pellomar Viredevuru</title>", "Replace the local sign-in password of this account.",
        "Back to the IdP", "<label for=\"current_password\">Current password</label>",
        "<p class=\"field-help\">At least 8 characters.</p>", "Confirm new password", "Save password",
        ">Sign out</button>"},
       {"<title>Second factor — Pellomar Viredevuru</title>", "Please enter the code from your authenticator app.",
        ">TOTP code</label>", ">Confirm</button>", "Redeem code", ">Sign out</button>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string q = "?lang=" + c.lang;
    // Each language gets its own account, since a pass leaves a factor behind and the sign-in
    // would then no longer lead to the setup page.
    const std::string email = "owner-" + c.lang + "@example.com";
    seed(email, "owner");
    auto expect = [&](const Answer& a, const std::vector<std::string>& texts, const char* page) {
      EXPECT_EQ(a.status, 200) << page << "\n" << a.body;
      for (const auto& t : texts) EXPECT_NE(a.body.find(t), std::string::npos) << page << ": " << t << "\n" << a.body;
    };

    Browser b(handler());
    expect(b.get("/login" + q), c.login, "login");
    ASSERT_EQ(signIn(b, email).location(), "/mfa/setup");
    auto setup = b.get("/mfa/setup" + q);
    expect(setup, c.setup, "setup");
    expect(setup, mfaStatic, "setup");
    const std::string secret = hidden(setup.body, "secret");
    ASSERT_FALSE(hidden(setup.body, "secret_sig").empty());
    http::Values f;
    f.set("secret", secret);
    f.set("secret_sig", hidden(setup.body, "secret_sig"));
    f.set("totp_code", codeNow(secret));
    auto done = b.submit("/mfa/setup" + q, f);
    expect(done, c.done, "done");
    // Eight codes of the form XXXX-XXXX-XXXX-XXXX, 19 characters and a newline each, make 160
    // characters.
    EXPECT_EQ(testing::find(done.body, "<pre class=\"recovery-codes\">([^<]*)</pre>").size(), 8u * 20u);

    auto reenroll = b.get("/mfa/reenroll" + q);
    expect(reenroll, c.reenroll, "reenroll");
    expect(reenroll, mfaStatic, "reenroll");
    expect(b.get("/admin/password" + q), c.password, "password");

    // A new sign-in, to reach the verification page with a session that is still pending.
    Browser again(handler());
    ASSERT_EQ(signIn(again, email).location(), "/mfa/verify");
    expect(again.get("/mfa/verify" + q), c.verify, "verify");
  }
}

}  // namespace
}  // namespace pellomar::api
