// The agent guard in front of probe routes of its three kinds, over a
// migrated database, and the helpers of the agent routes.
#include "internal/api/core/agent_guards.hpp"

#include <gtest/gtest.h>

#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// What every probe answers: the caller the guard attached.
void probe(http::ResponseWriter& w, http::Request& r) {
  const agentCaller& c = agentFromRequest(r);
  http::write_text(w, 200, "tenant=" + c.TenantID.str() + " agent=" + c.AgentID);
}

// One route for each guard kind. They share a handler, so a difference between their answers comes
// from the guard alone.
RouteTable probes() {
  return {
      {"POST /api/v1/agent/probe", Guard::AgentKey, "", probe},
      {"POST /api/v1/agent/first", Guard::AgentFirstContact, "", probe},
      {"GET /api/v1/agent/tenant", Guard::AgentTenant, "", probe},
  };
}

// The line feed belongs to the expected body, because the plain-text answer ends with one.
std::string plain(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class AgentGuard : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before the database is used.
    if (HasFatalFailure()) return;
    tenant = seed_tenant();
    other = seed_tenant();
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), other, kOtherInstall).ok());
    // The ids have the form agentIdentity builds, tenant, hyphen, machine id. That lets a test
    // reach these rows by sending "m1" or "m2" in X-Agent-Machine-ID.
    confirmed = tenant.str() + "-m1";
    unconfirmed = tenant.str() + "-m2";
    ASSERT_TRUE(
        authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = confirmed, .key = "k-m1"}).ok());
    ASSERT_TRUE(authifadapter::testing::seedAgent(
                    pool(), ctx(), {.tenant = tenant, .id = unconfirmed, .key = "k-m2", .confirmed = false})
                    .ok());
    // An agent of the second tenant, whose key is valid there; it shows that a key does not count
    // under another tenant's installation key.
    ASSERT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = other, .id = "b1", .key = "k-b1"}).ok());
  }
  // The route name is also the last part of the path, and only "tenant" is registered as a GET.
  // The body "{}" is a filler, since the probes do not read it.
  Answer call(const http::Handler& h, const std::string& route, const std::map<std::string, std::string>& headers) {
    Browser agent(h);
    const std::string method = route == "tenant" ? "GET" : "POST";
    return agent.send(method, "/api/v1/agent/" + route, "{}", headers);
  }
  bool isConfirmed(const std::string& id) {
    // Reads the column directly rather than through the agent store, so the check does not lean on
    // the code under test. The id must exist, because the result is dereferenced without a check.
    return *pool().query_value<bool>(ctx(), "SELECT agent_key_confirmed_at IS NOT NULL FROM agents WHERE id = $1", id);
  }

  static constexpr const char* kInstall = "plm-install-aaaa";
  static constexpr const char* kOtherInstall = "plm-install-bbbb";
  UUID tenant, other;
  std::string confirmed, unconfirmed;
};

TEST_F(AgentGuard, AnswersByTheKeysItIsGiven) {
  const http::Handler h = routesOf({probes()});
  // What the probe answers up to the agent id. A case that expects t followed directly by a line
  // feed says that a tenant was attached and no agent.
  const std::string t = "tenant=" + tenant.str() + " agent=";
  struct Case {
    const char* what;
    std::string route;  // probe, first, tenant
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  // The cases share one database and run in order, so a confirmation made by one would be seen by
  // those after it. Only "unconfirmed agent key" sends k-m2, which ties the check after the loop
  // to that single request.
  const Case cases[] = {
      {"no installation key", "probe", {}, 401, plain("X-API-Key header is required")},
      {"empty installation key", "probe", {{"X-API-Key", ""}}, 401, plain("X-API-Key header is required")},
      {"unknown installation key", "probe", {{"X-API-Key", "plm-install-cccc"}}, 401, plain("invalid API key")},
      {"installation key in other letter case",
       "probe",
       {{"X-API-Key", "PLM-INSTALL-AAAA"}},
       401,
       plain("invalid API key")},
      {"unknown installation key, valid agent key",
       "probe",
       {{"X-API-Key", "x"}, {"X-Agent-Key", "k-m1"}},
       401,
       plain("invalid API key")},
      {"no agent key", "probe", {{"X-API-Key", kInstall}}, 401, plain("agent key required")},
      {"identity headers are no agent key",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Machine-ID", "m1"}, {"X-Agent-Hostname", "db1"}},
       401,
       plain("agent key required")},
      {"unknown agent key",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-zz"}},
       401,
       plain("invalid agent key")},
      {"another tenant's agent key",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-b1"}},
       401,
       plain("invalid agent key")},
      {"confirmed agent key", "probe", {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m1"}}, 200, t + confirmed + "\n"},
      {"the key names the agent, not the headers",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m1"}, {"X-Agent-Machine-ID", "m2"}},
       200,
       t + confirmed + "\n"},
      {"unconfirmed agent key",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m2"}},
       200,
       t + unconfirmed + "\n"},
      {"first contact without a key", "first", {{"X-API-Key", kInstall}, {"X-Agent-Machine-ID", "m9"}}, 200, t + "\n"},
      {"first contact with an unknown key",
       "first",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-zz"}},
       401,
       plain("invalid agent key")},
      {"first contact with its key",
       "first",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m1"}},
       200,
       t + confirmed + "\n"},
      {"tenant route", "tenant", {{"X-API-Key", kInstall}}, 200, t + "\n"},
      {"tenant route does not look at an agent key",
       "tenant",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-zz"}},
       200,
       t + "\n"},
      {"tenant route, unknown installation key", "tenant", {{"X-API-Key", "nope"}}, 401, plain("invalid API key")},
  };
  for (const Case& c : cases) {
    const Answer a = call(h, c.route, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    // The header checks apply to refusals, which the guard writes itself through writeAgentError;
    // the 200 answers come from the probe.
    if (c.status != 200) {
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.what;
      EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff") << c.what;
    }
  }
  // The first request that carried the unconfirmed key confirmed it.
  EXPECT_TRUE(isConfirmed(unconfirmed));
}

// An agent whose row was deleted, or whose key was reset, still sends the
// key it kept. It is refused in a form it recognises, so that it registers
// again, but only where first contact without a key is let through anyway.
TEST_F(AgentGuard, AnUnknownKeyOfAnIdentityThatMayRegisterAgainIsToldSo) {
  const http::Handler h = routesOf({probes()});
  const std::string again = "{\"error\":\"agent key no longer valid\",\"register_again\":true}\n";
  // A third identity that had a confirmed key and then lost it through a reset. Its row stays
  // while the key hash is NULL, unlike m9, which never has a row.
  const std::string reset = tenant.str() + "-m3";
  ASSERT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = reset, .key = "k-m3"}).ok());
  ASSERT_TRUE(core().svc().agents().ResetAgentKey(ctx(), reset, tenant).ok());
  struct Case {
    const char* what;
    std::string route;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  };
  // The outcome depends on the identity in the headers, not on the unknown key. m9 has no row, m3
  // was reset and m2 is unconfirmed, so all three are told to register again; m1 has a confirmed
  // key in use and gets the plain refusal.
  const Case cases[] = {
      {"deleted agent (no row), by machine id",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-gone"}, {"X-Agent-Machine-ID", "m9"}, {"X-Agent-Hostname", "db9"}},
       401,
       again},
      {"deleted agent, by host name alone",
       "first",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-gone"}, {"X-Agent-Hostname", "db9"}},
       401,
       again},
      {"key reset",
       "first",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m3"}, {"X-Agent-Machine-ID", "m3"}},
       401,
       again},
      {"identity whose key is not confirmed yet",
       "probe",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-old"}, {"X-Agent-Machine-ID", "m2"}},
       401,
       again},
      {"identity whose key is confirmed",
       "first",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-old"}, {"X-Agent-Machine-ID", "m1"}},
       401,
       plain("invalid agent key")},
      {"the host name does not count beside a confirmed machine id",
       "first",
       {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-old"}, {"X-Agent-Machine-ID", "m1"}, {"X-Agent-Hostname", "db9"}},
       401,
       plain("invalid agent key")},
      {"no identity", "first", {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-old"}}, 401, plain("invalid agent key")},
      {"wrong installation key",
       "first",
       {{"X-API-Key", "plm-install-cccc"}, {"X-Agent-Key", "k-gone"}, {"X-Agent-Machine-ID", "m9"}},
       401,
       plain("invalid API key")},
      {"under another tenant's installation key the identity is that tenant's",
       "first",
       {{"X-API-Key", kOtherInstall}, {"X-Agent-Key", "k-m3"}, {"X-Agent-Machine-ID", "m3"}},
       401,
       again},
  };
  // Both kinds of refusal must be plain text, the one that asks for a new registration included,
  // although that one is not written by writeAgentError.
  for (const Case& c : cases) {
    const Answer a = call(h, c.route, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }
  // A refusal creates and confirms nothing.
  EXPECT_EQ(*pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM agents WHERE tenant_id = $1", tenant), 3);
  EXPECT_FALSE(isConfirmed(unconfirmed));
  // The reset agent still has no key: being told to register again does not issue one, that is
  // left to the first contact that follows.
  EXPECT_EQ(*pool().query_value<bool>(ctx(), "SELECT agent_key_hash IS NULL FROM agents WHERE id = $1", reset), true);
}

TEST_F(AgentGuard, AnUnknownKeyIsLoggedByItsHashPrefixOnly) {
  const http::Handler h = routesOf({probes()});
  // Captures from here on, so lines logged while the fixture was set up are not among those
  // compared.
  platform::base::testing::LogCapture log;
  call(h, "probe", {{"X-API-Key", "plm-install-secret"}});
  // Without identity headers the guard refuses at once and makes no second lookup, so this call
  // adds exactly one line.
  call(h, "probe", {{"X-API-Key", kInstall}, {"X-Agent-Key", "plm-agent-secret"}});
  const std::vector<std::string> want = {
      "[agent-auth] invalid API key (hash prefix " + platform::crypto::sha256_hex("plm-install-secret").substr(0, 8) +
          ")",
      "[agent-auth] invalid agent key (hash prefix " + platform::crypto::sha256_hex("plm-agent-secret").substr(0, 8) +
          ")",
  };
  // The whole list is compared, so an extra line that spelled out a key would fail the test just
  // as a missing one would.
  EXPECT_EQ(log.lines(), want);
}

TEST_F(AgentGuard, ADatabaseOutageIsAnswered503ForTheAgentToRetry) {
  // Nothing is expected to listen on port 1, so each query fails to connect, and the timeout of 2
  // seconds bounds the wait. Opening the pool must still succeed, since the outage is meant to
  // show up in the requests.
  auto dead = pg::Pool::open("postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(dead.ok());
  auto core = ServerCore::New(*dead, config(), configDir_, build());
  ASSERT_TRUE(core.ok()) << core.error().message();
  http::Router router;
  // The routes are registered on a core of their own over the dead pool; the fixture's core keeps
  // its working database.
  registerRoutes(router, **core, probes());
  const http::Handler h = router.handler();
  // The keys are the valid ones, so nothing but the failed lookup can cause the refusal. The
  // tenant route is included because it needs the lookup for the installation key too.
  for (const std::string route : {"probe", "first", "tenant"}) {
    const Answer a = call(h, route, {{"X-API-Key", kInstall}, {"X-Agent-Key", "k-m1"}});
    EXPECT_EQ(a.status, 503) << route;
    EXPECT_EQ(a.body, plain("authentication unavailable")) << route;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8") << route;
  }
}

TEST_F(AgentGuard, HandlersReadTheCallerBackOrRefuse) {
  struct Case {
    const char* what;
    UUID tenant;
    std::string agent;
    std::string both;        // resolveAgentAuth: the refusal, or "" for ok
    std::string tenantOnly;  // resolveAgentTenantAuth
  };
  const Case cases[] = {
      {"nothing attached", UUID(), "", plain("X-API-Key header is required"), plain("X-API-Key header is required")},
      {"tenant only", tenant, "", plain("agent key required"), ""},
      {"tenant and agent", tenant, confirmed, "", ""},
  };
  for (const Case& c : cases) {
    http::Request r = testing::make_request({});
    // The fields are attached only when the case has them, so "nothing attached" tests a request
    // without any caller record rather than one with an empty record.
    if (!c.tenant.is_nil()) withAgentTenantID(r, c.tenant);
    if (!c.agent.empty()) withAgentIDCtx(r, c.agent);
    // Each helper writes its own refusal, so each gets its own recorder; with a shared one the two
    // bodies would run together.
    testing::Recorder both, tenantOnly;
    // Both helpers read the same request, which shows that they differ only in whether a missing
    // agent id is refused.
    const auto a = resolveAgentAuth(both, r);
    const auto t = resolveAgentTenantAuth(tenantOnly, r);
    EXPECT_EQ(a.has_value(), c.both.empty()) << c.what;
    EXPECT_EQ(both.body, c.both) << c.what;
    EXPECT_EQ(t.has_value(), c.tenantOnly.empty()) << c.what;
    EXPECT_EQ(tenantOnly.body, c.tenantOnly) << c.what;
    if (a) {
      EXPECT_EQ(a->TenantID, c.tenant);
      EXPECT_EQ(a->AgentID, c.agent);
    }
    if (!c.both.empty()) {
      EXPECT_EQ(both.code(), 401) << c.what;
    }
  }
  // The machine id wins over the host name, the host name stands in when it is empty, and with
  // neither the identity is the tenant and a bare hyphen.
  EXPECT_EQ(agentIdentity("m1", "db1", tenant), tenant.str() + "-m1");
  EXPECT_EQ(agentIdentity("", "db1", tenant), tenant.str() + "-db1");
  EXPECT_EQ(agentIdentity("", "", tenant), tenant.str() + "-");
}

TEST_F(AgentGuard, RequireActiveAgentRefusesMissingAndInactiveAgents) {
  // Uses the second agent, so that the first stays active for the case that must pass and for the
  // failed read at the end.
  ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), unconfirmed, "paused", tenant).ok());
  struct Case {
    std::string id;
    UUID in;
    bool ok;
    int status;
    std::string body;
  };
  // The third case asks for an existing, active agent under the wrong tenant and gets the same 401
  // as an id that does not exist. In the passing case nothing may be written: the body stays empty
  // and the recorder shows 200.
  const Case cases[] = {
      {confirmed, tenant, true, 200, ""},
      {unconfirmed, tenant, false, 403, "{\"error\":\"agent not active\"}\n"},
      {confirmed, other, false, 401, "{\"error\":\"agent not found\"}\n"},
      {"nobody", tenant, false, 401, "{\"error\":\"agent not found\"}\n"},
  };
  for (const Case& c : cases) {
    testing::Recorder w;
    http::Request r = testing::make_request({});
    EXPECT_EQ(core().requireActiveAgent(w, r, c.id, c.in), c.ok) << c.id;
    EXPECT_EQ(w.code(), c.status) << c.id;
    EXPECT_EQ(w.body, c.body) << c.id;
    if (!c.ok) {
      EXPECT_EQ(w.header("Content-Type"), "application/json") << c.id;
      EXPECT_EQ(w.header("Cache-Control"), "no-store") << c.id;
    }
  }
  // A row that cannot be read is the console's outage, not a missing agent.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE agents RENAME COLUMN health TO health_away").ok());
  testing::Recorder w;
  http::Request r = testing::make_request({});
  // The result is kept and the column gets its name back before anything is checked, so the schema
  // is whole again whatever the checks find.
  const bool passed = core().requireActiveAgent(w, r, confirmed, tenant);
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE agents RENAME COLUMN health_away TO health").ok());
  EXPECT_FALSE(passed);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body, "{\"error\":\"agent lookup unavailable\"}\n");
}

TEST(AgentRemote, OnlyTheConsolesOwnHostNameIsLocal) {
  // The mixed case is deliberate: a header in lower or upper case can match only if both sides are
  // lowered before they are compared.
  const Result<std::string> host = std::string("Console-1");
  const Result<std::string> unreadable = Error("gethostname failed");
  const Result<std::string> blank = std::string("  ");
  struct Case {
    std::string header;
    const Result<std::string>* console;
    bool remote;
  };
  // The last two rows send a name that would be local beside a known console host; with an
  // unreadable or blank one the agent counts as remote.
  const Case cases[] = {
      {"console-1", &host, false}, {" CONSOLE-1\t", &host, false},   {"console-2", &host, true},  {"", &host, true},
      {"   ", &host, true},        {"console-1", &unreadable, true}, {"console-1", &blank, true},
  };
  for (const Case& c : cases) EXPECT_EQ(isAgentRemoteFrom(c.header, *c.console), c.remote) << "[" << c.header << "]";
}

TEST(AgentAnswers, JSONAndPlainTextForms) {
  testing::Recorder j;
  // Set beforehand to show that writeAgentJSON replaces an earlier content type instead of keeping
  // or adding to it.
  j.set("Content-Type", "text/html");
  writeAgentJSON(j, 201, R"({"a":"\u003c"})");
  EXPECT_EQ(j.code(), 201);
  EXPECT_EQ(j.body, "{\"a\":\"\\u003c\"}\n");
  EXPECT_EQ(j.header("Content-Type"), "application/json");
  EXPECT_EQ(j.header("Cache-Control"), "no-store");

  testing::Recorder p;
  // A length left from an earlier answer would no longer fit the body written here, so the error
  // answer has to drop it, as the last check confirms.
  p.set("Content-Length", "99");
  writeAgentError(p, 400, "bad <body> & \"more\"");
  EXPECT_EQ(p.code(), 400);
  EXPECT_EQ(p.body, "{\"error\":\"bad \\u003cbody\\u003e \\u0026 \\\"more\\\"\"}\n");
  EXPECT_EQ(p.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(p.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(p.header("Content-Length"), "");
}

}  // namespace
}  // namespace pellomar::api
