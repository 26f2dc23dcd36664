// A new installation key through POST /admin/installation-apikey: the JSON
// answer, the agents page's one-time box, what is stored and audited, what
// the old key can do afterwards, and the requests that make no key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/api/agents/agents_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;
using testing::Browser;

// A random source that has run dry.
class FailingRandom final : public platform::crypto::RandomSource {
 public:
  // Fails on each call, so a key request meets a source without random bytes. The text comes back
  // in the log line that the failing-source test compares.
  Status fill(void*, size_t) override { return Error("entropy gone"); }
};

// Starts each test with kInstall stored as the tenant's installation key, so a test can tell a
// replaced key from a kept one.
class InstallationKey : public testing::AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the key
    // would be stored through a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
  }
  // A browser of `u` that holds a valid form token, as a page would give it.
  Browser as(const authifadapter::testing::SeededUser& u) {
    // Signs in, then sends the core a bare request with just the session cookie to get the form
    // token that belongs to that session. A failure is recorded but does not stop the test; csrf
    // then stays empty.
    Browser b = signedIn(routes_, u);
    testing::Recorder w;
    http::Request r = testing::make_request({.headers = {{"Cookie", "pellomar_session=" + b.jar["pellomar_session"]}}});
    auto token = core().csrfTokenForRequest(w, r);
    EXPECT_TRUE(token.ok()) << token.error().message();
    b.csrf = token.ok() ? *token : "";
    return b;
  }
  // Whether an agent request carrying `key` finds its tenant.
  bool keyWorks(const std::string& key) {
    // The lookup takes the SHA-256 hex of the key, not the key itself. A lookup that fails for
    // another reason also counts as a key that does not work.
    return core().svc().agents().ResolveAgentKeys(ctx(), platform::crypto::sha256_hex(key), std::nullopt).ok();
  }
  Answer generate(Browser& b, const std::string& accept = "application/json") {
    std::map<std::string, std::string> h;
    // An empty `accept` sends no Accept header at all, instead of an empty one.
    if (!accept.empty()) h["Accept"] = accept;
    return b.submit("/admin/installation-apikey", {}, h);
  }
  std::string storedHash() {
    // Joins both columns with a bar, so one comparison notices a change in either the hash or the
    // prefix.
    return value<std::string>("SELECT api_key_hash || '|' || api_key_prefix FROM tenants WHERE id = $1",
                              owner.tenant.str());
  }
  int64_t audits() {
    return value<int64_t>(
        "SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'installation_apikey.created'",
        owner.tenant.str());
  }

  static constexpr const char* kInstall = "plm-install-0123456789abcdef0123456789abcdef0123456789abcdef";
};

TEST_F(InstallationKey, IsShownOnceInTheJSONAnswerAndReplacesTheOldKey) {
  Browser b = as(owner);
  // HTML comes first and JSON has the lower q value, yet the JSON answer is expected: naming JSON
  // in the header is enough here.
  const Answer a = generate(b, "text/html, application/json;q=0.9");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  std::smatch m;
  // Matches the whole body, including field order and the final newline. The first group captures
  // the key: the 12 characters of "plm-install-" and 48 hex digits.
  ASSERT_TRUE(std::regex_match(
      a.body, m,
      std::regex(R"re(^\{"api_key":"(plm-install-[0-9a-f]{48})","prefix":"plm-inst","warning":"Dieser Key wird nur )re"
                 R"re(einmal angezeigt\. Sicher aufbewahren\."\}\n$)re")))
      << a.body;
  const std::string key = m[1].str();
  // The stored prefix is the first eight characters of the key, "plm-inst", so it is the same for
  // each key of this form.
  EXPECT_EQ(storedHash(), platform::crypto::sha256_hex(key) + "|plm-inst");

  // The audit entry names the prefix, never the key.
  auto details = value<std::string>(
      "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = 'installation_apikey.created'",
      owner.tenant.str());
  EXPECT_EQ(nlohmann::json::parse(details), nlohmann::json({{"prefix", "plm-inst"}}));
  // Dropping the first 12 characters leaves the 48 hex digits, so even the key without its fixed
  // start must not appear in the entry.
  EXPECT_EQ(details.find(key.substr(12)), std::string::npos);

  // The agents: the old key is refused at once, the new one works.
  EXPECT_FALSE(keyWorks(kInstall));
  EXPECT_TRUE(keyWorks(key));

  // Each generation makes another key.
  const Answer again = generate(b);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find(key), std::string::npos);
  // Both requests above succeeded, and each leaves its own audit row.
  EXPECT_EQ(audits(), 2);
}

TEST_F(InstallationKey, ABrowserSeesTheKeyOnceOnTheAgentsPage) {
  Browser b = as(owner);
  const Answer made = generate(b, "text/html");
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.location(), "/admin/agents");
  // The redirect must not carry the key; it waits for the next GET of the agents page.
  EXPECT_EQ(made.body.find("plm-install-"), std::string::npos);
  const Answer shown = b.get("/admin/agents");
  const std::string key = testing::find(shown.body, "<code id=\"new-installation-key\">(plm-install-[0-9a-f]{48})<");
  // Stops here when no key was found, because the checks below would say nothing about an empty
  // one.
  ASSERT_FALSE(key.empty()) << shown.body;
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  EXPECT_TRUE(keyWorks(key));
  EXPECT_FALSE(keyWorks(kInstall));
  // The GET above used the secret up, so a reload of the same page no longer has the key.
  EXPECT_EQ(b.get("/admin/agents").body.find(key), std::string::npos);
  EXPECT_EQ(audits(), 1);
}

TEST_F(InstallationKey, RequestsThatMayNotMakeAKeyMakeNone) {
  const std::string before = storedHash();
  Browser noToken = as(owner);
  noToken.csrf = "";
  // This browser holds a valid form token, so its 403 comes from the role and not from a missing
  // token.
  Browser viewer = as(member("viewer@example.com", "viewer"));
  struct Case {
    const char* what;
    Browser* b;
    std::string accept;
    int status;
  };
  const Case cases[] = {
      {"no form token", &noToken, "application/json", 403},
      {"a role without agents.write", &viewer, "application/json", 403},
  };
  for (const Case& c : cases) {
    const Answer a = generate(*c.b, c.accept);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.body.find("plm-install-"), std::string::npos) << c.what;
  }
  // Compared once after both cases, so a change here does not tell which request made it.
  EXPECT_EQ(storedHash(), before);
  EXPECT_EQ(audits(), 0);
}

TEST_F(InstallationKey, AFailingRandomSourceIsAnswered500AndKeepsTheKey) {
  const std::string before = storedHash();
  Browser b = as(owner);
  FailingRandom dry;
  // The browser signed in before this, so only the key request meets the failing source. The
  // system source goes back in right after it, before `dry` is destroyed and while the core would
  // still use it.
  core().setRandom(dry);
  platform::base::testing::LogCapture log;
  const Answer a = generate(b);
  core().setRandom(platform::crypto::system_random());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":\"key generation failed\"}\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
  // The capture starts just before the request, and exactly one line is expected in it.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[installation-apikey] rand.Read: entropy gone"});
  // A failed generation must leave no trace: the old key stays and no audit row is written.
  EXPECT_EQ(storedHash(), before);
  EXPECT_EQ(audits(), 0);
}

}  // namespace
}  // namespace pellomar::api
