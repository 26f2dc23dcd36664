// The heartbeat through the real guard over a migrated database: first
// contact and the agent's own key, a refused agent, what the answer carries
// and the bodies it refuses.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "internal/api/agentgw/agentgw_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/authifadapter/fleet_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;

// The agents row for this body has the id tenant, hyphen, "m1": the machine id takes precedence
// over the host name. Tests that report version 1.3.2 again therefore cause no version jump.
const std::string kBody = R"({"hostname":"h1","machine_id":"m1","version":"1.3.2"})";

// The message goes in unescaped, so this fits only texts without quotes or backslashes. The
// newline at the end is part of the expected body, as the comparisons are exact.
std::string plain(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// The agent key of a first-contact answer; "" when the body is not one.
std::string keyOfFirstAnswer(const Answer& a) {
  // The match results point into the searched string, so a.body has to outlive m. It does, because
  // the caller's Answer lives until the key has been copied out by str().
  std::smatch m;
  // The pattern is anchored and spells out the whole body, so it also checks that configuration
  // and job controls are empty, that no upgrade is offered and that the agent is active. An answer
  // with a key but with a stored configuration does not match and gives "". Use agentKeyOf for
  // such an answer.
  static const std::regex re(
      R"re(^\{"accepted":true,"agent_key":"(plm-agent-[0-9a-f]{48})","config":\{\},"job_controls":\{\},"lifecycle_status":"active"\}\n$)re");
  return std::regex_match(a.body, m, re) ? m[1].str() : std::string();
}

// The agent key of any answer; "" when it carries none.
std::string agentKeyOf(const Answer& a) {
  std::smatch m;
  // This pattern is searched for anywhere in the body, so it finds the key beside a configuration
  // that survived a key reset, where keyOfFirstAnswer would return "".
  static const std::regex re(R"re("agent_key":"(plm-agent-[0-9a-f]{48})")re");
  return std::regex_search(a.body, m, re) ? m[1].str() : std::string();
}

class Heartbeat : public testing::AgentGatewayTest {
 protected:
  // Mirrors how the handler names a keyless agent: the tenant, a hyphen, then the machine id or,
  // without one, the host name. Callers pass whichever of the two applies, such as id("h1") for a
  // body without a machine id.
  std::string id(const std::string& machine) { return tenant.str() + "-" + machine; }
};

TEST_F(Heartbeat, FirstContactHandsOutTheKeyThatThenNamesTheAgent) {
  // Sent without an agent key, so the handler generates one, passes its SHA-256 to the store and
  // puts the plain key into this one answer.
  const Answer first = heartbeat(kBody);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(first.headers.get("Cache-Control"), "no-store");
  const std::string key = keyOfFirstAnswer(first);
  ASSERT_FALSE(key.empty()) << first.body;
  // The row holds the hash of the key, not the key itself, and agent_key_confirmed_at stays NULL
  // until the key is used. A boolean reads "t" through concat_ws but "true" through the ||
  // operator, hence the two spellings in this file's expectations.
  EXPECT_EQ(value<std::string>("SELECT concat_ws('|', agent_key_hash, agent_key_confirmed_at IS NULL, hostname, "
                               "version, lifecycle_status) FROM agents WHERE id = $1",
                               id("m1")),
            platform::crypto::sha256_hex(key) + "|t|h1|1.3.2|active");

  // With the key: the same agent, no new key, and the key is confirmed.
  const Answer keyed = heartbeat(kBody, key);
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  // The exact comparison also shows that agent_key is left out altogether, rather than sent empty,
  // when the caller already came with its key.
  EXPECT_EQ(keyed.body, "{\"accepted\":true,\"config\":{},\"job_controls\":{},\"lifecycle_status\":\"active\"}\n");
  EXPECT_TRUE(value<bool>("SELECT agent_key_confirmed_at IS NOT NULL FROM agents WHERE id = $1", id("m1")));

  // Now nobody speaks for that identity without its key, and the row stays
  // as it was.
  exec("UPDATE agents SET last_seen_at = now() - interval '1 hour' WHERE id = $1", id("m1"));
  platform::base::testing::LogCapture log;
  // The body claims the machine id of a confirmed agent, so it resolves to the same row id, and
  // the store answers ErrAgentKeyRequired. The handler turns that into 401 and one log line.
  const Answer keyless = heartbeat(R"({"hostname":"evil","machine_id":"m1","version":"6.6.6"})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[heartbeat] refused without agent key (tenant=" + tenant.str() +
                                                  " agent=" + id("m1") + "): its key is confirmed"});
  EXPECT_EQ(keyless.status, 401);
  EXPECT_EQ(keyless.body, plain("agent key required"));
  EXPECT_EQ(keyless.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The row was set back by an hour before the call. That last_seen_at is still older than 59
  // minutes shows that the refused heartbeat did not even refresh the time, and the old host name
  // and version show that nothing else was written.
  EXPECT_EQ(value<std::string>("SELECT hostname || '|' || version || '|' || (last_seen_at < now() - interval '59 "
                               "minutes') FROM agents WHERE id = $1",
                               id("m1")),
            "h1|1.3.2|true");

  // The key names the agent whatever the body and headers claim; the body's
  // facts are stored as reported.
  const Answer moved =
      heartbeat(R"({"hostname":"h1-new","machine_id":"m7","version":"1.3.3","mysql_binlog_archive_error":"gap"})", key,
                {{"X-Agent-Machine-ID", "m8"}});
  // Three machine ids compete here. The key selects the row of m1, the body's m7 is stored as a
  // fact of that row, and the header's m8 is ignored because the body has a machine id.
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(value<std::string>("SELECT machine_id || '|' || hostname || '|' || version || '|' || "
                               "mysql_binlog_archive_error FROM agents WHERE id = $1",
                               id("m1")),
            "m7|h1-new|1.3.3|gap");
  // A second row would mean that the claimed m7 or m8 had been taken as an identity although a key
  // was sent.
  EXPECT_EQ(agentRows(), 1);
}

// An unconfirmed key may be replaced by a further keyless heartbeat, since the agent may not have
// received the first answer. The row has one key hash, so the replacement makes the lost key
// invalid. The first use of a key ends this phase.
TEST_F(Heartbeat, AKeyWhoseAnswerWasLostIsReplacedUntilOneIsUsed) {
  const std::string lost = keyOfFirstAnswer(heartbeat(kBody));
  const std::string second = keyOfFirstAnswer(heartbeat(kBody));
  ASSERT_FALSE(lost.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(lost, second);
  EXPECT_EQ(heartbeat(kBody, lost).body, plain("invalid agent key"));
  // This use confirms the second key, which is why the keyless heartbeat after it is refused while
  // the two at the start were accepted.
  EXPECT_EQ(heartbeat(kBody, second).status, 200);
  EXPECT_EQ(heartbeat(kBody).body, plain("agent key required"));
}

// A deleted agent that still runs, and an agent whose key was reset, keep
// sending their old key: they are told to register again, and their next
// heartbeat without it, through the installation key alone, gets a new key.
TEST_F(Heartbeat, ADeletedOrResetAgentRegistersAgainWithANewKey) {
  // Unlike the other refusals this body carries register_again, which tells the agent to drop its
  // key. A key that is merely wrong for a confirmed agent gets "invalid agent key" without that
  // member.
  const std::string again = "{\"error\":\"agent key no longer valid\",\"register_again\":true}\n";
  const std::map<std::string, std::string> identity = {{"X-Agent-Machine-ID", "m1"}, {"X-Agent-Hostname", "h1"}};
  authifadapter::Service& svc = core().svc();
  for (const std::string how : {"delete", "reset"}) {
    SCOPED_TRACE(how);
    // The previous round leaves a row whose key is confirmed. Without this delete the keyless
    // first contact below would be answered with 401, and no key would be found in it.
    exec("DELETE FROM agents WHERE tenant_id = $1::uuid", tenant.str());
    const std::string old = keyOfFirstAnswer(heartbeat(kBody, "", identity));
    ASSERT_FALSE(old.empty());
    ASSERT_EQ(heartbeat(kBody, old, identity).status, 200);
    // The configuration serves as a marker: it is gone when the agent was deleted and created
    // anew, and still there when only its key was reset.
    ASSERT_TRUE(svc.agents().SetAgentConfig(ctx(), id("m1"), tenant, {.Compression = "zstd"}).ok());
    if (how == "delete") {
      ASSERT_TRUE(svc.agents().DeleteAgent(ctx(), id("m1"), tenant).ok());
    } else {
      ASSERT_TRUE(svc.agents().ResetAgentKey(ctx(), id("m1"), tenant).ok());
    }

    // Without the installation key nothing registers, with the old agent
    // key or without one.
    for (const std::string& agentKey : {std::string(), old}) {
      std::map<std::string, std::string> wrong = identity;
      // Replaces the installation key with a wrong one. The answer has to be the same with and
      // without the old agent key, so that a key which is no longer valid does not open a way to
      // register.
      wrong["X-API-Key"] = "plm-install-wrong";
      const Answer a = agentCall("POST", "/api/v1/agent/heartbeat", kBody, agentKey, wrong);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, plain("invalid API key"));
    }
    // The calls with the wrong installation key must not have created a row after the delete.
    // After the reset the agent's row is still there, as only its key was taken away.
    EXPECT_EQ(agentRows(), how == "delete" ? 0 : 1);

    const Answer refused = heartbeat(kBody, old, identity);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, again);

    const Answer back = heartbeat(kBody, "", identity);
    ASSERT_EQ(back.status, 200) << back.body;
    // After a reset the answer contains the kept configuration, which the strict pattern of
    // keyOfFirstAnswer does not accept, so the looser search is needed here.
    const std::string fresh = agentKeyOf(back);
    ASSERT_FALSE(fresh.empty()) << back.body;
    EXPECT_NE(fresh, old);
    // The expected configuration has a space after the colon because the column is read in the
    // database's own text form. The heartbeat's answer writes JSON without that space.
    EXPECT_EQ(
        value<std::string>("SELECT concat_ws('|', agent_key_hash, lifecycle_status, config::text) FROM agents "
                           "WHERE id = $1",
                           id("m1")),
        platform::crypto::sha256_hex(fresh) + "|active|" + (how == "delete" ? "{}" : "{\"compression\": \"zstd\"}"))
        << "deleted: a new agent without configuration; reset: the same agent";
    EXPECT_EQ(agentRows(), 1);

    // Once the new key is used, the old one is refused for good and no
    // keyless heartbeat speaks for the agent again.
    ASSERT_EQ(heartbeat(kBody, fresh, identity).status, 200);
    // The body differs from the one before the new registration: now that the row has a confirmed
    // key again, the old key is simply wrong, and its holder is no longer invited to register.
    EXPECT_EQ(heartbeat(kBody, old, identity).body, plain("invalid agent key"));
    EXPECT_EQ(heartbeat(kBody, "", identity).body, plain("agent key required"));
  }
}

TEST_F(Heartbeat, APausedOrDecommissionedAgentWhoseKeyWasResetStaysRefused) {
  const std::map<std::string, std::string> identity = {{"X-Agent-Machine-ID", "m1"}};
  const std::string old = keyOfFirstAnswer(heartbeat(kBody, "", identity));
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(heartbeat(kBody, old, identity).status, 200);
  authifadapter::Service& svc = core().svc();
  for (const char* state : {"paused", "decommissioned"}) {
    SCOPED_TRACE(state);
    // The lifecycle state is changed before the key is reset, so the keyless heartbeat below meets
    // a row that is inactive and has no confirmed key. Both must hold for the 403 to come from the
    // state and not from the key.
    ASSERT_TRUE(svc.agents().SetAgentLifecycle(ctx(), id("m1"), state, tenant).ok());
    // The reset is repeated in each round because the keyless heartbeat at the end of the first
    // round goes through the registration with a fresh key hash, although the agent is not told
    // that key.
    ASSERT_TRUE(svc.agents().ResetAgentKey(ctx(), id("m1"), tenant).ok());
    EXPECT_EQ(heartbeat(kBody, old, identity).body,
              "{\"error\":\"agent key no longer valid\",\"register_again\":true}\n");
    // The store lets this heartbeat pass because the reset key is not confirmed. The handler then
    // sees that the agent is not active and answers before it builds the response that would carry
    // agent_key.
    const Answer keyless = heartbeat(kBody, "", identity);
    EXPECT_EQ(keyless.status, 403);
    EXPECT_EQ(keyless.body, std::string("{\"accepted\":false,\"lifecycle_status\":\"") + state + "\"}\n")
        << "no key is told to an agent that is not active";
  }
}

TEST_F(Heartbeat, APausedAgentIsRefusedAndStillSeen) {
  const std::string key = keyOfFirstAnswer(heartbeat(kBody));
  ASSERT_FALSE(key.empty());
  for (const char* state : {"paused", "decommissioned"}) {
    ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), id("m1"), state, tenant).ok());
    // Sets the time back and empties the version so that the refresh is visible. Without this the
    // row would look the same whether or not the refused heartbeat had written to it.
    exec("UPDATE agents SET last_seen_at = now() - interval '1 hour', version = '' WHERE id = $1", id("m1"));
    const Answer a = heartbeat(kBody, key);
    EXPECT_EQ(a.status, 403) << state;
    EXPECT_EQ(a.body, std::string("{\"accepted\":false,\"lifecycle_status\":\"") + state + "\"}\n");
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    // The version is back and the time is recent although the answer was 403: the store refreshes
    // the row before the handler looks at the state. The state itself is not changed by a
    // heartbeat.
    EXPECT_EQ(value<std::string>("SELECT version || '|' || (last_seen_at > now() - interval '1 minute') || '|' || "
                                 "lifecycle_status FROM agents WHERE id = $1",
                                 id("m1")),
              std::string("1.3.2|true|") + state);
  }
}

TEST_F(Heartbeat, TheIdentityComesFromTheBodyElseFromTheHeaders) {
  struct Case {
    const char* what;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string id;  // after the tenant and the hyphen
    std::string machine, host;
  };
  // In the first row the header hm loses to the body's m1. In the second the body has no machine
  // id, so hm2 from the header is used, and it also beats the body's host name h2 as identity.
  // With no fact at all the id is the tenant and the hyphen alone, and the heartbeat is still
  // accepted.
  const Case cases[] = {
      {"body", R"({"hostname":"h1","machine_id":"m1"})", {{"X-Agent-Machine-ID", "hm"}}, "m1", "m1", "h1"},
      {"machine id from the header", R"({"hostname":"h2"})", {{"X-Agent-Machine-ID", "hm2"}}, "hm2", "hm2", "h2"},
      {"host name alone", R"({"hostname":"h3"})", {}, "h3", "", "h3"},
      {"host name from the header", R"({})", {{"X-Agent-Hostname", "hh4"}}, "hh4", "", "hh4"},
      {"nothing at all", R"({})", {}, "", "", ""},
  };
  // Each row resolves to a different id and no key is used, so no case meets an agent whose key is
  // already confirmed.
  for (const Case& c : cases) {
    const Answer a = heartbeat(c.body, "", c.headers);
    EXPECT_EQ(a.status, 200) << c.what << ": " << a.body;
    // A NULL operand would make the whole || expression NULL, so this also shows that a missing
    // machine id or host name is stored as an empty string.
    EXPECT_EQ(value<std::string>("SELECT machine_id || '|' || hostname FROM agents WHERE id = $1", id(c.id)),
              c.machine + "|" + c.host)
        << c.what;
  }
}

TEST_F(Heartbeat, TheAnswerCarriesTheConfigurationAndTheAgentsOwnJobControls) {
  const std::string key = keyOfFirstAnswer(heartbeat(kBody));
  ASSERT_FALSE(key.empty());
  authifadapter::AgentConfig c;
  c.ParallelJobs = 3;
  c.Compression = "gzip";
  c.PITRTargets = {{"postgresql", "0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11"}};
  ASSERT_TRUE(core().svc().agents().SetAgentConfig(ctx(), id("m1"), tenant, c).ok());
  // Two requests claimed by this agent with a control set, one by another.
  auto claim = [&](const std::string& db, const std::string& agent, const std::string& requestID) {
    // Written straight into the tables instead of through a store: a control reaches an agent by
    // way of the backup request with the same id, whose claimed_by names that agent.
    auto n =
        pool().exec_params(ctx(),
                           "INSERT INTO backup_requests (request_id, tenant_id, database_name, status, claimed_by) "
                           "VALUES ($1::uuid, $2, $3, 'claimed', $4)",
                           requestID, tenant, db, agent);
    // An ASSERT in this lambda returns from the lambda only, so the test itself would continue
    // after a failed insert.
    ASSERT_TRUE(n.ok()) << n.error().message();
    // The two flags are opposites: db1 gets cancel=true and paused=false, the other databases
    // cancel=false and paused=true. A mix-up of the two fields in the answer would therefore show.
    n = pool().exec_params(ctx(),
                           "INSERT INTO job_control (tenant_id, job_type, job_id, cancel, paused, priority) "
                           "VALUES ($1, 'Backup-Now', $2::uuid, $3, $4, 'high')",
                           tenant, requestID, db == "db1", db != "db1");
    ASSERT_TRUE(n.ok()) << n.error().message();
  };
  // Inserted with the highest id first, so that the ascending order in the answer comes from the
  // map keyed by the UUID text and not from the order of insertion.
  claim("db2", id("m1"), "ffffffff-0000-4000-8000-000000000002");
  claim("db1", id("m1"), "00000000-0000-4000-8000-000000000001");
  // Claimed by m2 in the same tenant. Its control must be missing from m1's answer, which shows
  // that the selection is by claiming agent and not by tenant alone.
  claim("db3", id("m2"), "00000000-0000-4000-8000-000000000003");

  const Answer a = heartbeat(kBody, key);
  ASSERT_EQ(a.status, 200) << a.body;
  // Compared as a whole, so members that should not be there, such as agent_key, upgrade or the
  // control of m2, fail the test as well as wrong values do.
  EXPECT_EQ(a.body,
            "{\"accepted\":true,"
            "\"config\":{\"parallel_jobs\":3,\"compression\":\"gzip\","
            "\"pitr_targets\":{\"postgresql\":\"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11\"}},"
            "\"job_controls\":{"
            "\"00000000-0000-4000-8000-000000000001\":{\"cancel\":true,\"paused\":false,\"priority\":\"high\"},"
            "\"ffffffff-0000-4000-8000-000000000002\":{\"cancel\":false,\"paused\":true,\"priority\":\"high\"}},"
            "\"lifecycle_status\":\"active\"}\n");

  // A stored configuration that does not decode is logged and sent as none.
  exec(R"(UPDATE agents SET config = '{"cores":"many"}' WHERE id = $1)", id("m1"));
  platform::base::testing::LogCapture log;
  // The stored value is valid JSON with a string for cores, so the failure arises when it is
  // decoded, not in the database. The heartbeat still succeeds, and the handler reports the
  // problem through ConfigError.
  const Answer broken = heartbeat(kBody, key);
  ASSERT_EQ(broken.status, 200) << broken.body;
  EXPECT_NE(broken.body.find("\"config\":{},"), std::string::npos) << broken.body;
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 tests for a prefix. The decoder's own message after it is left open.
  EXPECT_EQ(log.lines()[0].rfind("[heartbeat] GetAgentConfig(" + id("m1") + "): unmarshal agent config: ", 0), 0u)
      << log.lines()[0];
}

TEST_F(Heartbeat, BadBodiesAreRefusedAndWriteNothing) {
  // The host name alone is 1048576 bytes long, and the JSON around it adds 15 more. The answer has
  // no reason after "invalid request body", so the body is refused when it is read or decoded,
  // before the check for 255 characters would name the host name.
  const std::string big = "{\"hostname\":\"" + std::string(1 << 20, 'x') + "\"}";
  // Besides broken JSON these are wrong types and ranges: 4294967296 is an integer, but one more
  // than 32 unsigned bits hold, and 1.5 is no integer. The type of database_id is checked too,
  // although the handler makes no use of its value.
  const std::string cases[] = {
      "",
      "{",
      "[]",
      "\"h1\"",
      R"({"hostname":5})",
      R"({"machine_id":["m1"]})",
      R"({"wal_archive_enabled":"yes"})",
      R"({"discovered_count":"3"})",
      R"({"discovered_count":1.5})",
      R"({"discovered_count":4294967296})",
      R"({"backup_interval_seconds":true})",
      R"({"health":{"code":"disk_full"}})",
      R"({"health":["disk_full"]})",
      R"({"health":[{"code":1}]})",
      R"({"database_id":7})",
      R"({"hostname":"h1"} trailing)",
      big,
  };
  for (const std::string& body : cases) {
    const Answer a = heartbeat(body);
    // The failure message is cut to 80 characters so that the body of more than a megabyte does
    // not flood the test output.
    EXPECT_EQ(a.status, 400) << body.substr(0, 80);
    EXPECT_EQ(a.body, plain("invalid request body")) << body.substr(0, 80);
  }
  EXPECT_EQ(agentRows(), 0);

  // What is well-formed passes: nulls, unknown keys, the fields of the
  // agent of this system and of others.
  const Answer ok = heartbeat(
      R"({"hostname":"h1","machine_id":null,"version":"1.3.2","wal_archive_enabled":false,"database_id":"x",)"
      R"("mysql_binlog_archive_error":"gone","discovered_count":2,"discovery_error":"","backup_interval_seconds":null,)"
      R"("health":[{"code":"disk_full","message":"/var","extra":true}]})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The row is found under h1 because a null machine_id counts as absent and the host name takes
  // its place. The unknown member "extra" of the health entry is gone, as only code and message
  // are copied into the stored facts.
  EXPECT_EQ(value<std::string>("SELECT discovered_count || '|' || health::text FROM agents WHERE id = $1", id("h1")),
            "2|[{\"code\": \"disk_full\", \"message\": \"/var\"}]");
}

// The agent's backup timeout is what the job watchdog waits for: each
// heartbeat replaces it, and one without it (an older agent) leaves none.
TEST_F(Heartbeat, StoresTheBackupTimeoutTheAgentReports) {
  // The order matters, as the cases all write to the same row: 36000 is followed by a heartbeat
  // without the field, and 14400 by one with null, so each of these must clear a value that was
  // really there. The last case is 9000000000000, which is cut down to INT32_MAX, 2147483647.
  const struct {
    const char* what;
    std::string field;  // the member added to the body, or ""
    std::string want;   // the stored seconds, "null" for none
  } cases[] = {
      {"ten hours", R"(,"backup_timeout_seconds":36000)", "36000"},
      {"not reported", "", "null"},
      {"reported again", R"(,"backup_timeout_seconds":14400)", "14400"},
      {"null", R"(,"backup_timeout_seconds":null)", "null"},
      {"zero: the agent's default", R"(,"backup_timeout_seconds":0)", "null"},
      {"negative", R"(,"backup_timeout_seconds":-5)", "null"},
      {"beyond the column", R"(,"backup_timeout_seconds":9000000000000)", "2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No key is ever used here, so the agent stays unconfirmed and can be updated by one keyless
    // heartbeat after the other.
    const Answer a = heartbeat(R"({"hostname":"h1","version":"1.3.2")" + c.field + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(
        value<std::string>("SELECT COALESCE(backup_timeout_seconds::text, 'null') FROM agents WHERE id = $1", id("h1")),
        c.want);
  }
  // A wrong type makes the whole heartbeat invalid, whereas a number out of range is only adjusted
  // or dropped.
  EXPECT_EQ(heartbeat(R"({"hostname":"h1","backup_timeout_seconds":"10h"})").status, 400);
}

// Facts that no text column can hold are the agent's fault: 400 with the
// reason, and no row is written or changed.
TEST_F(Heartbeat, FactsThatCannotBeStoredAsTextAreRefusedAndWriteNothing) {
  // This is the JSON escape of six characters, not a NUL byte. The decoder turns it into the byte,
  // so the body itself is well-formed and the refusal comes from the check of the decoded texts.
  const std::string nul = "\\u0000";
  // The limits are tested one past the bound, with 256 and 51 characters. Lengths are checked
  // before contents, but only for valid UTF-8, so the last case, the byte 0xff after "h", skips
  // the length check and is reported for its encoding. That case uses the header, which the
  // handler reads when the body has no host name.
  const struct {
    std::string body;
    std::map<std::string, std::string> headers;
    std::string reason;
  } cases[] = {
      {"{\"hostname\":\"" + std::string(5000, 'h') + "\"}", {}, "hostname: more than 255 characters"},
      {"{\"hostname\":\"" + std::string(256, 'h') + "\"}", {}, "hostname: more than 255 characters"},
      {"{}", {{"X-Agent-Hostname", std::string(5000, 'h')}}, "hostname: more than 255 characters"},
      {"{\"hostname\":\"h1\",\"version\":\"" + std::string(51, '1') + "\"}", {}, "version: more than 50 characters"},
      {"{\"hostname\":\"h" + nul + "1\"}", {}, "hostname: contains a NUL byte"},
      {"{\"hostname\":\"h1\",\"machine_id\":\"" + nul + "\"}", {}, "machine_id: contains a NUL byte"},
      {"{\"hostname\":\"h1\",\"version\":\"1" + nul + "\"}", {}, "version: contains a NUL byte"},
      {"{\"hostname\":\"h1\",\"run_mode\":\"" + nul + "\"}", {}, "run_mode: contains a NUL byte"},
      {"{\"hostname\":\"h1\",\"wal_archive_error\":\"" + nul + "\"}", {}, "wal_archive_error: contains a NUL byte"},
      {"{\"hostname\":\"h1\",\"discovery_error\":\"" + nul + "\"}", {}, "discovery_error: contains a NUL byte"},
      {"{\"hostname\":\"h1\",\"health\":[{\"code\":\"c\",\"message\":\"" + nul + "\"}]}",
       {},
       "health.message: contains a NUL byte"},
      {"{}", {{"X-Agent-Hostname", "h\xff"}}, "hostname: not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Answer a = heartbeat(c.body, "", c.headers);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body, plain("invalid request body: " + c.reason));
  }
  EXPECT_EQ(agentRows(), 0);

  // A known agent's row keeps what it had.
  const std::string key = keyOfFirstAnswer(heartbeat(kBody));
  ASSERT_FALSE(key.empty());
  // The valid key does not help: the texts are checked before the store is called, so the row is
  // not touched even for a known agent.
  const Answer refused = heartbeat("{\"hostname\":\"" + std::string(5000, 'h') + "\"}", key);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(value<std::string>("SELECT hostname || '|' || version FROM agents WHERE id = $1", id("m1")), "h1|1.3.2");
  // At the bounds the facts are stored.
  const Answer longest =
      heartbeat("{\"hostname\":\"" + std::string(255, 'h') + "\",\"version\":\"" + std::string(50, '1') + "\"}", key);
  // 255 and 50 characters are still accepted, because the handler refuses only what is longer. The
  // body has no machine id, which does not matter here, as the key names the agent.
  EXPECT_EQ(longest.status, 200) << longest.body;
}

TEST_F(Heartbeat, AFailedRegistrationIsLoggedAndAnswered500) {
  // The constraint makes the database refuse one particular host name that passes the handler's
  // own checks. That is how the test reaches the branch for a store error other than a missing
  // key.
  ASSERT_TRUE(pool().exec(ctx(), "ALTER TABLE agents ADD CONSTRAINT agents_no_boom CHECK (hostname <> 'boom')").ok());
  platform::base::testing::LogCapture log;
  const Answer a = heartbeat("{\"hostname\":\"boom\"}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, plain("could not register agent"));
  ASSERT_EQ(log.lines().size(), 1u);
  // Without a machine id the agent's id ends in the host name, so id("") followed by "boom" is the
  // full id. Only the start of the line is compared, since the database's own error text follows.
  EXPECT_EQ(
      log.lines()[0].rfind(
          "[heartbeat] RegisterAgent (tenant=" + tenant.str() + " agent=" + id("") + "boom): register agent: ", 0),
      0u)
      << log.lines()[0];
  EXPECT_EQ(agentRows(), 0);
}

TEST_F(Heartbeat, WithoutATenantTheHandlerAnswers401) {
  testing::Recorder w;
  // The handler is called directly, past the guard that would attach the caller. The tenant is
  // then nil, and the handler answers before it reads the body, so the request needs none.
  http::Request r = testing::make_request({.method = "POST", .target = "/api/v1/agent/heartbeat"});
  gw_->handleAgentHeartbeat(w, r);
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body, plain("authentication required"));
}

TEST_F(Heartbeat, CanaryAgentsAreOfferedTheTargetUnlessHaltedOrAlreadyThere) {
  const std::string key = keyOfFirstAnswer(heartbeat(kBody));
  ASSERT_FALSE(key.empty());
  const std::string offer = "\"upgrade\":{\"channel\":\"canary\",\"target_version\":\"1.3.3\"}";
  // Sends a heartbeat with the given version and tells whether the answer contains the offer. A
  // missing offer is an ordinary result here, while a status other than 200 is a failure.
  auto beat = [&](const std::string& version) {
    const Answer a = heartbeat(R"({"hostname":"h1","machine_id":"m1","version":")" + version + "\"}", key);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body.find(offer) != std::string::npos;
  };
  authifadapter::Service& svc = core().svc();
  ASSERT_TRUE(svc.fleet().SetFleetUpgradeTarget(ctx(), tenant, "canary", "1.3.3", "ops@example.com").ok());
  // The stable channel gets a target as well, so the missing offer below is due to the agent's
  // channel and not to a target that was never set.
  ASSERT_TRUE(svc.fleet().SetFleetUpgradeTarget(ctx(), tenant, "stable", "1.3.3", "ops@example.com").ok());
  EXPECT_FALSE(beat("1.3.2")) << "a stable agent is never offered anything";

  ASSERT_TRUE(svc.fleet().SetAgentUpgradeChannel(ctx(), tenant, id("m1"), "canary").ok());
  struct Case {
    std::string reported;
    bool halted, offered;
  };
  // The halted case has to come last, since the halt stays in force until it is cleared after the
  // loop. An agent that reports no version is offered the target, because it cannot be known to
  // run it already. "v1.3.3" is offered nothing, because it normalizes to the same release as the
  // target.
  for (const Case& c : std::vector<Case>{{"1.3.2", false, true},
                                         {"", false, true},
                                         {"1.3.3", false, false},
                                         {"v1.3.3", false, false},
                                         {"1.3.2", true, false}}) {
    SCOPED_TRACE(c.reported + (c.halted ? " halted" : ""));
    if (c.halted) {
      ASSERT_TRUE(svc.fleet().haltRollout(ctx(), tenant, "canary", "other", "test").ok());
    }
    EXPECT_EQ(beat(c.reported), c.offered);
  }
  // Clearing the halt is enough for the offer to return. The channel's target is still set and
  // need not be entered again.
  ASSERT_TRUE(svc.fleet().ClearRolloutHalt(ctx(), tenant, "canary", "ops@example.com").ok());
  EXPECT_TRUE(beat("1.3.2"));
}

TEST_F(Heartbeat, VersionJumpsAreWatchedAndConfirmed) {
  const std::string key = keyOfFirstAnswer(heartbeat(kBody));  // 1.3.2
  ASSERT_FALSE(key.empty());
  auto beat = [&](const std::string& version) {
    ASSERT_EQ(heartbeat(R"({"hostname":"h1","machine_id":"m1","version":")" + version + "\"}", key).status, 200);
  };
  // Lists the agent's jumps in the order they were recorded as previous>new:resolution, for
  // example "1.3.2>1.3.3:pending". An unresolved jump has NULL in resolved_by, and "" means that
  // no jump was recorded.
  auto events = [&] {
    return value<std::string>(
        "SELECT coalesce(string_agg(previous_version || '>' || new_version || ':' || "
        "coalesce(resolved_by, 'pending'), ',' ORDER BY id), '') FROM fleet_rollback_events "
        "WHERE agent_id = $1",
        id("m1"));
  };
  EXPECT_EQ(events(), "") << "a first contact is no jump";
  beat("1.3.3");
  // The first heartbeat with another version than the stored one records the jump. It does not
  // confirm it as well: that takes a second heartbeat with the new version, as the next step
  // shows.
  EXPECT_EQ(events(), "1.3.2>1.3.3:pending");
  beat("1.3.3");
  EXPECT_EQ(events(), "1.3.2>1.3.3:heartbeat");

  // A silent agent after its jump halts its channel at any later
  // heartbeat of the tenant once the grace is over.
  beat("1.3.4");
  // The watchdog needs both conditions, a silent agent and a grace that is over, so both times are
  // moved back instead of waiting for them to pass.
  exec("UPDATE agents SET last_seen_at = now() - interval '10 minutes' WHERE id = $1", id("m1"));
  exec("UPDATE fleet_rollback_events SET grace_expires_at = now() - interval '1 second' WHERE agent_id = $1", id("m1"));
  // The check runs within other agents' heartbeats. Here it is even the first contact of a new
  // agent, m2, that finds m1 overdue and halts its channel.
  ASSERT_EQ(heartbeat(R"({"hostname":"h2","machine_id":"m2","version":"1.3.2"})").status, 200);
  EXPECT_EQ(events(), "1.3.2>1.3.3:heartbeat,1.3.3>1.3.4:watchdog:halted");
  // m1 was never assigned a channel, so the halt falls on stable.
  EXPECT_TRUE(core().svc().fleet().IsRolloutHalted(ctx(), tenant, "stable").has_value());
}

// A canary release that never got as far as a heartbeat on its agent is
// reported by that agent once it runs its previous program again.
TEST_F(Heartbeat, AReportedRollbackHaltsTheChannelAndIsRecorded) {
  authifadapter::Service& svc = core().svc();
  // Covers the whole tenant and puts the short agent name in front. substr counts from 1, so
  // skipping the 36 characters of the tenant's UUID and the hyphen means starting at 38, which is
  // length + 2.
  auto events = [&] {
    return value<std::string>(
        "SELECT coalesce(string_agg(substr(agent_id, length($1) + 2) || ':' || previous_version || '>' || "
        "new_version || ':' || coalesce(resolved_by, 'pending'), ',' ORDER BY id), '') "
        "FROM fleet_rollback_events WHERE tenant_id = $1::uuid",
        tenant.str());
  };
  // Leaves rolled_back_from out entirely when it is empty, as an agent with nothing to report
  // would.
  auto body = [](const std::string& machine, const std::string& rolledBackFrom) {
    std::string b = R"({"hostname":"h","machine_id":")" + machine + R"(","version":"1.3.2")";
    if (!rolledBackFrom.empty()) b += R"(,"rolled_back_from":")" + rolledBackFrom + "\"";
    return b + "}";
  };
  const std::string key = keyOfFirstAnswer(heartbeat(body("m1", "")));
  const std::string peer = keyOfFirstAnswer(heartbeat(body("m2", "")));
  ASSERT_FALSE(key.empty());
  ASSERT_FALSE(peer.empty());
  for (const char* m : {"m1", "m2"})
    ASSERT_TRUE(svc.fleet().SetAgentUpgradeChannel(ctx(), tenant, id(m), "canary").ok());
  ASSERT_TRUE(svc.fleet().SetFleetUpgradeTarget(ctx(), tenant, "canary", "1.4.0", "ops@example.com").ok());
  const std::string offer = "\"upgrade\":{\"channel\":\"canary\",\"target_version\":\"1.4.0\"}";
  // Establishes that the peer is offered the release before the halt. Without this the missing
  // offer at the end would prove nothing.
  ASSERT_NE(heartbeat(body("m2", ""), peer).body.find(offer), std::string::npos);

  // Its own release again, or nothing: no rollback.
  for (const std::string same : {"1.3.2", "v1.3.2"}) {
    // Both spellings normalize to the version the agent reports as running, so the handler returns
    // before it records anything, and the offer goes out as usual.
    const Answer a = heartbeat(body("m1", same), key);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(offer), std::string::npos);
  }
  EXPECT_EQ(events(), "");
  EXPECT_FALSE(svc.fleet().IsRolloutHalted(ctx(), tenant, "canary"));

  // A paused agent's report waits until it is accepted.
  ASSERT_TRUE(svc.agents().SetAgentLifecycle(ctx(), id("m1"), "paused", tenant).ok());
  // The handler answers an inactive agent with 403 before it looks at the rollback, so nothing is
  // recorded. The agent has to repeat the report once it is active, as it does below.
  EXPECT_EQ(heartbeat(body("m1", "1.4.0"), key).status, 403);
  EXPECT_EQ(events(), "");
  ASSERT_TRUE(svc.agents().SetAgentLifecycle(ctx(), id("m1"), "active", tenant).ok());

  platform::base::testing::LogCapture log;
  // The halt is recorded before the offer is worked out in the same request, so the reporting
  // agent is not offered 1.4.0 again in the very answer to its report.
  const Answer reported = heartbeat(body("m1", "1.4.0"), key);
  ASSERT_EQ(reported.status, 200) << reported.body;
  EXPECT_EQ(reported.body.find("upgrade"), std::string::npos) << "the halted channel offers nothing";
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  // The event runs from the failed release to the one running now, the reverse of an upgrade, and
  // it is resolved at once without ever being pending.
  EXPECT_EQ(events(), "m1:1.4.0>1.3.2:watchdog:halted");
  const auto halt = svc.fleet().IsRolloutHalted(ctx(), tenant, "canary");
  ASSERT_TRUE(halt.has_value());
  EXPECT_EQ(halt->HaltedByAgent, id("m1"));
  // The reason is stored as finished German text with both versions in it, and it is compared word
  // for word.
  EXPECT_EQ(halt->HaltedReason, "agent " + id("m1") + " nach Fehlstart von 1.4.0 zurückgesetzt auf 1.3.2");
  EXPECT_EQ(heartbeat(body("m2", ""), peer).body.find("upgrade"), std::string::npos)
      << "no other agent of the channel is offered the release";
  EXPECT_FALSE(svc.fleet().IsRolloutHalted(ctx(), tenant, "stable"));
}

// The heartbeat's one statement reads the watchdog's candidates from a
// snapshot taken before its own refresh and confirmation; what it acts on
// must still be what a pass after the heartbeat would see.
TEST_F(Heartbeat, TheWatchdogSeesTheHeartbeatsOwnRefreshAndConfirmation) {
  struct Case {
    const char* what;
    std::string stored;    // the agent's version before the heartbeat
    std::string overdue;   // its pending jump whose grace is over ("" none)
    std::string pending;   // its pending jump still in grace ("" none)
    std::string state;     // its lifecycle state
    std::string reported;  // what the heartbeat says
    std::string other;     // "silent": a canary agent fell silent after an overdue
                           // jump; "gone": an overdue jump's agent row is gone
    int status;
    std::string events;  // agent:previous>new:resolution, in order
    std::string halted;  // the channels halted
  };
  // Traced for the second case: the agent was silent for 10 minutes and its jump to 1.3.3 is
  // overdue, so the snapshot alone would call for a halt. But this heartbeat shows that it is
  // back, so the old jump stays pending, the one to 1.3.4 is added and no channel is halted. In
  // the paused case the handler returns before the watchdog, and so the other agent's overdue jump
  // stays pending.
  const std::vector<Case> cases = {
      {"a confirmation of an overdue jump after a long silence", "1.3.3", "1.3.2>1.3.3", "", "active", "1.3.3", "", 200,
       "self:1.3.2>1.3.3:heartbeat", ""},
      {"a further jump after a long silence: the agent is back", "1.3.3", "1.3.2>1.3.3", "", "active", "1.3.4", "", 200,
       "self:1.3.2>1.3.3:pending,self:1.3.3>1.3.4:pending", ""},
      {"a jump already pending is recorded once", "1.3.2", "", "1.3.2>1.3.3", "active", "1.3.3", "", 200,
       "self:1.3.2>1.3.3:pending", ""},
      {"no reported version watches nothing", "1.3.2", "", "", "active", "", "", 200, "", ""},
      {"another agent's silence halts its channel", "1.3.2", "", "", "active", "1.3.2", "silent", 200,
       "other:1.1>1.2:watchdog:halted", "canary"},
      {"a jump of an agent whose row is gone halts the stable channel", "1.3.2", "", "", "active", "1.3.2", "gone", 200,
       "gone:1.1>1.2:watchdog:halted", "stable"},
      {"a paused agent neither watches nor halts", "1.3.2", "", "", "paused", "1.3.3", "silent", 403,
       "other:1.1>1.2:pending", ""},
  };
  authifadapter::Service& svc = core().svc();
  // Records a jump as if it had happened age ago by the console's clock, which is also the
  // watchdog's. An age of 6 minutes puts the jump past its grace, and 0 leaves it within. The text
  // is split at '>', so "1.1>1.2" gives 1.1 as previous and 1.2 as new version.
  auto record = [&](const std::string& agent, const std::string& jump, std::chrono::minutes age) {
    const size_t gt = jump.find('>');
    ASSERT_TRUE(svc.fleet()
                    .RecordVersionJump(ctx(), tenant, id(agent), jump.substr(0, gt), jump.substr(gt + 1),
                                       core().clock().now() - age)
                    .ok());
  };
  auto body = [](const std::string& machine, const std::string& version) {
    return R"({"hostname":")" + machine + R"(","machine_id":")" + machine + R"(","version":")" + version + "\"}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one tenant. A row left over would refuse the keyless first contact or add
    // events, and a halt left over would show up in the next case's result.
    for (const char* table : {"agents", "fleet_rollback_events", "fleet_rollback_halts"}) {
      exec(std::string("DELETE FROM ") + table + " WHERE tenant_id = $1::uuid", tenant.str());
    }
    // Creates the row with the stored version. As a first contact it records no jump, so the
    // events of the case are only those added below and by the heartbeat under test.
    const std::string key = keyOfFirstAnswer(heartbeat(body("self", c.stored)));
    ASSERT_FALSE(key.empty());
    exec("UPDATE agents SET last_seen_at = now() - interval '10 minutes', lifecycle_status = '" + c.state +
             "' WHERE id = $1",
         id("self"));
    // The overdue jump goes in before anything the tested heartbeat records, and the expected
    // events rely on this order because they are listed by id.
    if (!c.overdue.empty()) record("self", c.overdue, std::chrono::minutes(6));
    if (!c.pending.empty()) record("self", c.pending, std::chrono::minutes(0));
    // No agents row is ever created for "gone", so there is no channel to read for it, and the
    // expected halt falls on stable.
    if (c.other == "gone") record("gone", "1.1>1.2", std::chrono::minutes(6));
    if (c.other == "silent") {
      // This heartbeat has to come before the UPDATE, which needs the row, and a later one would
      // make the agent look alive again. Its overdue jump is added last, so that only the
      // heartbeat under test can act on it.
      ASSERT_EQ(heartbeat(body("other", "1.2")).status, 200);
      exec("UPDATE agents SET last_seen_at = now() - interval '10 minutes', upgrade_channel = 'canary' WHERE id = $1",
           id("other"));
      record("other", "1.1>1.2", std::chrono::minutes(6));
    }

    platform::base::testing::LogCapture log;
    const Answer a = heartbeat(body("self", c.reported), key);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The handler logs a failed halt and still answers normally, so an empty log is needed to rule
    // out that the watchdog failed unnoticed.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    EXPECT_EQ(value<std::string>(
                  "SELECT coalesce(string_agg(substr(agent_id, length($1) + 2) || ':' || previous_version || '>' || "
                  "new_version || ':' || coalesce(resolved_by, 'pending'), ',' ORDER BY id), '') "
                  "FROM fleet_rollback_events WHERE tenant_id = $1::uuid",
                  tenant.str()),
              c.events);
    // Counts only halts still in force. The empty string means that no channel is halted, which is
    // what the cases with a returning agent expect.
    EXPECT_EQ(value<std::string>("SELECT coalesce(string_agg(channel, ',' ORDER BY channel), '') "
                                 "FROM fleet_rollback_halts WHERE tenant_id = $1::uuid AND cleared_at IS NULL",
                                 tenant.str()),
              c.halted);
  }
}

}  // namespace
}  // namespace pellomar::api
