// Registration with an enrollment token through the real agent guard.
#include <gtest/gtest.h>

#include "internal/api/enroll/enroll_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/enrollment_store.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
using testing::Answer;

// Drives registration end to end and checks both the HTTP answer and the rows it leaves in
// enrollment_tokens and agents. The helpers post a body, pull the issued key out of an answer and
// look up which agent spent a token. Steps inside a test build on each other: a key or token from
// an earlier call is used again later, so their order matters.
class Register : public testing::EnrollTest {
 protected:
  Answer reg(const std::string& body, std::map<std::string, std::string> headers = {}) {
    return agentCall("POST", "/api/v1/agents/register", body, std::move(headers));
  }
  // The pattern pins the key format, a fixed prefix and 48 lowercase hex digits. Tests assert that
  // the result is not empty before they send it back as a header.
  std::string keyOf(const Answer& a) { return testing::find(a.body, "\"agent_key\":\"(plm-agent-[0-9a-f]{48})\""); }
  // The table holds only the token's hash, so the plain token is hashed for the lookup. A NULL
  // used_by_agent reads as 'unused'.
  std::string tokenUse(const std::string& token) {
    return text("SELECT coalesce(used_by_agent, 'unused') FROM enrollment_tokens WHERE token_hash = $1",
                platform::crypto::sha256_hex(token));
  }
};

TEST_F(Register, ANewAgentSpendsItsTokenAndAKnownOneNeedsItsKey) {
  const std::string token = createToken();
  // The request names only machine m1, so this also pins how the id is derived: tenant id, a dash,
  // then the machine id.
  const std::string id = tenant.str() + "-m1";
  const Answer first =
      reg(R"({"machine_id":"m1","hostname":"db1","version":"1.3.2","enrollment_token":")" + token + "\"}");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  const std::string key = keyOf(first);
  ASSERT_FALSE(key.empty()) << first.body;
  // Comparing the whole body also fixes the field order and proves that no empty message field is
  // written.
  EXPECT_EQ(first.body, "{\"accepted\":true,\"agent_key\":\"" + key + "\",\"lifecycle_status\":\"active\"}\n");
  EXPECT_EQ(tokenUse(token), id);
  EXPECT_EQ(text("SELECT concat_ws('|', hostname, version, agent_key_hash) FROM agents WHERE id = $1", id),
            "db1|1.3.2|" + platform::crypto::sha256_hex(key));

  // The refused cases that carry this token must all fail before consumption, so that it is still
  // there for the raw id below.
  const std::string spare = createToken();
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string answer;
  };
  // The cases run in order on the same rows. "token spent" uses the unknown machine m2, because a
  // known agent would be refused for its missing key before the token is looked at. "over 1 MiB"
  // is 1048576 letters plus 15 bytes of JSON around them, so the limit rejects a body that is
  // otherwise well formed.
  const std::vector<Case> cases = {
      {"known, no key",
       R"({"machine_id":"m1","enrollment_token":")" + spare + "\"}",
       {},
       401,
       plain("agent key required")},
      {"known, with key",
       R"({"machine_id":"m1","hostname":"db1b","version":"1.3.3"})",
       {{"X-Agent-Key", key}},
       200,
       "{\"accepted\":true,\"lifecycle_status\":\"active\"}\n"},
      {"token spent",
       R"({"machine_id":"m2","enrollment_token":")" + token + "\"}",
       {},
       401,
       plain("invalid or expired enrollment token")},
      {"no token", R"({"machine_id":"m3"})", {}, 401, plain("enrollment_token is required for new registrations")},
      {"foreign raw id",
       R"({"agent_id":"other-tenant-m4","enrollment_token":")" + spare + "\"}",
       {},
       400,
       plain("agent_id must begin with the tenant id")},
      {"no identity",
       R"({"enrollment_token":")" + spare + "\"}",
       {},
       400,
       plain("agent_id is required when no machine_id or hostname is provided")},
      {"not json", "{", {}, 400, plain("invalid JSON body")},
      {"over 1 MiB", "{\"hostname\":\"" + std::string(1 << 20, 'x') + "\"}", {}, 400, plain("invalid JSON body")},
      {"bad installation key", "{}", {{"X-API-Key", "plm-install-wrong"}}, 401, plain("invalid API key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = reg(c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_EQ(tokenUse(spare), "unused");
  // The keyed re-registration changed the host name and version of the existing row.
  EXPECT_EQ(text("SELECT hostname || '|' || version FROM agents WHERE id = $1", id), "db1b|1.3.3");

  // A raw id with the tenant's prefix is used as it stands; the identity
  // header stands in for a missing machine id.
  const Answer raw = reg(R"({"agent_id":")" + tenant.str() + R"(-custom","enrollment_token":")" + spare + "\"}");
  EXPECT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(tokenUse(spare), tenant.str() + "-custom");
  const Answer byHeader = reg(R"({"enrollment_token":")" + createToken() + "\"}", {{"X-Agent-Machine-ID", "hdr-m"}});
  EXPECT_EQ(byHeader.status, 200) << byHeader.body;
  // The header value goes into the derived id only; the machine_id column gets the body's field,
  // which is empty here. The brackets make that emptiness visible.
  EXPECT_EQ(text("SELECT '[' || coalesce(machine_id, '') || ']' FROM agents WHERE id = $1", tenant.str() + "-hdr-m"),
            "[]");
}

// The handler compares tenants only after the token is consumed. The mismatch therefore costs the
// token, recorded under the requesting tenant's m9 id, while no agent row is written.
TEST_F(Register, ATokenOfAnotherTenantIsSpentAndRefused) {
  const UUID other = seed_tenant();
  const std::string token = "plm-enroll-" + std::string(48, 'c');
  ASSERT_TRUE(
      core()
          .svc()
          .enrollment()
          .CreateEnrollmentToken(ctx(), other, platform::crypto::sha256_hex(token), "cccc", clock_->now() + 30min, "x")
          .ok());
  const Answer a = reg(R"({"machine_id":"m9","enrollment_token":")" + token + "\"}");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, plain("enrollment token does not match this installation"));
  EXPECT_EQ(tokenUse(token), tenant.str() + "-m9");
  EXPECT_EQ(text("SELECT count(*)::text FROM agents"), "0");
}

// The key still proves who the agent is, so the pause is reported in the body and not as an HTTP
// error. The answer has no agent_key, because a keyed registration issues none.
TEST_F(Register, APausedAgentIsToldSoWithStatus200) {
  const Answer first = reg(R"({"machine_id":"m1","enrollment_token":")" + createToken() + "\"}");
  const std::string key = keyOf(first);
  ASSERT_FALSE(key.empty()) << first.body;
  ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), tenant.str() + "-m1", "paused", tenant).ok());
  const Answer a = reg(R"({"machine_id":"m1"})", {{"X-Agent-Key", key}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"accepted\":false,\"lifecycle_status\":\"paused\",\"message\":\"Agent ist pausiert. Heartbeat "
            "abgelehnt.\"}\n");
}

}  // namespace
}  // namespace pellomar::api
