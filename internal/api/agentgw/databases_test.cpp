// The agents' database routes through the real guard over a migrated
// database: registration with its normalised answer and its refusals, the
// takeover of a silent agent's database, the list, the resume at agent
// start, and what the guard answers without the agent's key.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/agentgw/agentgw_testing.hpp"
#include "internal/authifadapter/agent_store.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/wire/agent_database.hpp"

namespace pellomar::api {
namespace {

using testing::Answer;

// The message goes into the body unescaped, so it must hold no quote or backslash. The closing
// newline is part of the answer, and the tests compare whole bodies.
std::string json(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// The agent key of a first-contact heartbeat answer.
std::string keyOf(const Answer& a) {
  // Gives an empty string when the body holds no key, which SetUp then catches. The key must be
  // exactly 48 lowercase hex digits followed by the closing quote; a longer or shorter one does
  // not match.
  std::smatch m;
  // The re delimiter is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  static const std::regex re(R"re("agent_key":"(plm-agent-[0-9a-f]{48})")re");
  return std::regex_search(a.body, m, re) ? m[1].str() : std::string();
}

// Two agents of one tenant, m1 and m2. In these tests m1, with `key`, is mostly the caller, while
// m2, with `otherKey`, owns the rows that m1 must not get, see or change.
class AgentDatabases : public testing::AgentGatewayTest {
 protected:
  void SetUp() override {
    AgentGatewayTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check
    // enrolment would run on a half-built fixture.
    if (HasFatalFailure()) return;
    key = enroll("m1");
    otherKey = enroll("m2");
    ASSERT_FALSE(key.empty() || otherKey.empty());
  }
  // A new agent of that machine id; its key.
  std::string enroll(const std::string& machine) {
    // The heartbeat is sent without an agent key, as on first contact, and its answer is where the
    // new key is read from.
    return keyOf(heartbeat(R"({"hostname":"h","machine_id":")" + machine + R"(","version":"1.3.2"})"));
  }
  // Agent ids are the tenant id, a dash and the machine id. The expected answers, rows and log
  // lines are all built on this form.
  std::string id(const std::string& machine) { return tenant.str() + "-" + machine; }

  Answer registerDB(const std::string& body, const std::string& agentKey) {
    return agentCall("POST", "/api/v1/agent/databases", body, agentKey);
  }
  // Name and engine are pasted into the JSON as they are, so a caller can pass a JSON escape but
  // must not pass a bare quote. The WAL flag is set to true here; to send another value or none,
  // use the overload that takes a body.
  Answer registerDB(const std::string& name, const std::string& engine, const std::string& agentKey) {
    return registerDB(R"({"name":")" + name + R"(","engine":")" + engine + R"(","wal_archive_enabled":true})",
                      agentKey);
  }
  // Counts the rows of the whole table, not of one tenant or agent, so zero means that nothing was
  // registered under any owner.
  int64_t databaseRows() { return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM databases"); }
  // engine|port|agent|state|wal of the tenant's row of `name`.
  std::string row(const std::string& name) {
    // concat_ws leaves out NULL arguments together with their separator, so a NULL column shows up
    // as a missing field and not as an empty one. The boolean comes out as t or f.
    return value<std::string>(
        "SELECT concat_ws('|', engine, port, agent_id, lifecycle_status, wal_archive_enabled) "
        "FROM databases WHERE name = $1",
        name);
  }
  // Writes the state straight into the table, past the routes. It changes every row of that name,
  // and the state is pasted into the SQL, so pass plain literals only.
  void setState(const std::string& name, const std::string& state) {
    exec("UPDATE databases SET lifecycle_status = '" + state + "' WHERE name = $1", name);
  }

  std::string key, otherKey;
};

TEST_F(AgentDatabases, RegistrationAnswersTheNormalisedRecord) {
  // The doubled backslash in the mysql case puts a backslash and a t into the JSON, which decodes
  // to a tab. The engine is thus trimmed of a leading space and a trailing tab after decoding, and
  // case is ignored.
  struct Case {
    const char* name;
    const char* engine;
    std::string stored;
    int port;
  } cases[] = {
      {"app", "Postgres ", "postgresql", 5432},
      {"sales", "postgresql", "postgresql", 5432},
      {"shop", "MariaDB", "mariadb", 3306},
      {"crm", " mysql\\t", "mysql", 3306},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const Answer a = registerDB(c.name, c.engine, key);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
    const std::string dbID = value<std::string>("SELECT id::text FROM databases WHERE name = $1", c.name);
    // The whole body is compared, so the order of the fields counts as well as their values. The
    // id is read from the table because it is not known beforehand.
    EXPECT_EQ(a.body, "{\"id\":\"" + dbID + "\",\"tenant_id\":\"" + tenant.str() + "\",\"name\":\"" + c.name +
                          "\",\"engine\":\"" + c.stored +
                          "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(c.port) + ",\"agent_id\":\"" +
                          id("m1") + "\",\"lifecycle_status\":\"active\",\"is_active\":true}\n");
    EXPECT_EQ(row(c.name), c.stored + "|" + std::to_string(c.port) + "|" + id("m1") + "|active|t");
  }

  // Registering again keeps the row and its state, and takes the new flag.
  setState("app", "paused");
  // This body leaves out wal_archive_enabled, and the stored flag goes from t to f: a missing flag
  // means false and does not keep the earlier value.
  const Answer again = registerDB(R"({"name":"app","engine":"postgres"})", key);
  ASSERT_EQ(again.status, 200) << again.body;
  // The closing brace in the searched text pins is_active as the last field while no schedule hour
  // is set.
  EXPECT_NE(again.body.find("\"lifecycle_status\":\"paused\",\"is_active\":false}"), std::string::npos) << again.body;
  EXPECT_EQ(row("app"), "postgresql|5432|" + id("m1") + "|paused|f");
}

TEST_F(AgentDatabases, RegistrationRefusesBadRequestsAndWritesNothing) {
  // The name alone is 1,048,576 bytes, so the body around it is larger than 1 MiB. It is refused
  // with the same text as a body that does not parse.
  const std::string big = R"({"name":")" + std::string(1 << 20, 'x') + R"(","engine":"mysql"})";
  // The last cases tell two checks apart. An empty engine counts as missing, but a single space
  // passes that check and is refused only once trimming leaves no known engine.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid request body"},
      {"not json", 400, "invalid request body"},
      {"[]", 400, "invalid request body"},
      {R"({"name":1,"engine":"mysql"})", 400, "invalid request body"},
      {R"({"name":"a","engine":"mysql","wal_archive_enabled":"yes"})", 400, "invalid request body"},
      {big, 400, "invalid request body"},
      {R"({"engine":"mysql"})", 400, "name and engine are required"},
      {R"({"name":"a","engine":""})", 400, "name and engine are required"},
      {R"({"name":"a","engine":"oracle"})", 400, "invalid database engine"},
      {R"({"name":"a","engine":" "})", 400, "invalid database engine"},
  };
  for (const Case& c : cases) {
    const Answer a = registerDB(c.body, key);
    // Only the first 60 bytes are printed, or a failure of the oversized case would put a megabyte
    // into the test output.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.body, json(c.error)) << c.body.substr(0, 60);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json") << c.body.substr(0, 60);
  }
  EXPECT_EQ(databaseRows(), 0);

  // A name the column cannot hold is a store failure: logged, 500, nothing
  // stored.
  platform::base::testing::LogCapture log;
  // At 300 characters the name passes the checks of the request and fails only at the insert.
  const std::string longName(300, 'n');
  const Answer a = registerDB(longName, "mysql", key);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, json("could not register database"));
  // This is an ASSERT because the next check reads the first line.
  ASSERT_EQ(log.lines().size(), 1u);
  // Finding the prefix at position 0 means the line starts with it. The database's own error text
  // after "insert: " is left open.
  EXPECT_EQ(log.lines()[0].rfind("[agent-databases] register (tenant=" + tenant.str() + " agent=" + id("m1") +
                                     " db=" + longName + "): register database: insert: ",
                                 0),
            0u)
      << log.lines()[0];
  EXPECT_EQ(databaseRows(), 0);
}

TEST_F(AgentDatabases, ANameServedElsewhereIsRefusedUntilItsAgentFallsSilent) {
  // Both names belong to m2, which has just sent its first heartbeat and so counts as fresh.
  ASSERT_EQ(registerDB("app", "postgresql", otherKey).status, 200);
  ASSERT_EQ(registerDB("old", "postgresql", otherKey).status, 200);
  setState("old", "tombstoned");

  // The cases fix the order of the checks. "old" with mariadb is both tombstoned and of another
  // engine and gets the engine's 409; "old" with postgres is both tombstoned and held by a fresh
  // agent and gets 410. Ownership is therefore judged last.
  struct Case {
    const char* what;
    std::string name, engine;
    int status;
    std::string error;
  } cases[] = {
      {"another engine", "app", "mysql", 409, "database already registered with a different engine"},
      {"another engine, tombstoned", "old", "mariadb", 409, "database already registered with a different engine"},
      {"tombstoned", "old", "postgres", 410, "database with this name is tombstoned"},
      {"another agent's, fresh", "app", "postgres", 409, "database is assigned to a different active agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = registerDB(c.name, c.engine, key);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, json(c.error));
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  }
  // None of the refused attempts may have changed the owner, engine or state.
  EXPECT_EQ(row("app"), "postgresql|5432|" + id("m2") + "|active|t");

  // The age is written into the row instead of waited for. At 1:59:00 of silence the name is still
  // refused, and at 2:00:01 it is given away, so the limit lies between the two. The minute of
  // slack keeps a slow run from crossing it early.
  exec("UPDATE agents SET last_seen_at = now() - interval '1 hour 59 minutes' WHERE id = $1", id("m2"));
  EXPECT_EQ(registerDB("app", "postgresql", key).status, 409);
  exec("UPDATE agents SET last_seen_at = now() - interval '2 hours 1 second' WHERE id = $1", id("m2"));
  const Answer taken = registerDB("app", "postgresql", key);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_NE(taken.body.find("\"agent_id\":\"" + id("m1") + "\""), std::string::npos) << taken.body;
  EXPECT_EQ(row("app"), "postgresql|5432|" + id("m1") + "|active|t");
}

TEST_F(AgentDatabases, OnlyAnActiveAgentRegisters) {
  // The key stays known in both states: the answer is 403 about the agent's state, not the 401 of
  // an unknown key.
  for (const char* state : {"paused", "decommissioned"}) {
    ASSERT_TRUE(core().svc().agents().SetAgentLifecycle(ctx(), id("m1"), state, tenant).ok());
    const Answer a = registerDB("app", "postgresql", key);
    EXPECT_EQ(a.status, 403) << state;
    EXPECT_EQ(a.body, json("agent not active")) << state;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json") << state;
  }
  EXPECT_EQ(databaseRows(), 0);
}

TEST_F(AgentDatabases, TheListHoldsTheCallersDatabasesInEveryState) {
  const Answer empty = agentCall("GET", "/api/v1/agent/databases", "", key);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // An agent without databases gets an empty array, not null.
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.headers.get("Content-Type"), "application/json");

  // Registered out of order, so the sorted list expected below cannot be mere insertion order.
  for (const char* name : {"b", "a", "c"}) ASSERT_EQ(registerDB(name, "mysql", key).status, 200);
  ASSERT_EQ(registerDB("theirs", "mysql", otherKey).status, 200);
  setState("c", "tombstoned");
  // Hour 0 is a real setting and must stay distinct from no setting at all.
  exec("UPDATE databases SET backup_schedule_hour = 0 WHERE name = $1", "b");
  const Answer a = agentCall("GET", "/api/v1/agent/databases", "", key);
  ASSERT_EQ(a.status, 200) << a.body;
  auto list = wire::parseAgentDatabaseList(a.body);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> got;
  for (const auto& d : *list) {
    // A dash stands for an absent hour, which keeps it apart from the 0 of "b".
    got.push_back(d.Name + "|" + d.LifecycleStatus + "|" +
                  (d.BackupScheduleHour ? std::to_string(*d.BackupScheduleHour) : "-"));
  }
  // "theirs" is missing because it belongs to m2, while the tombstoned "c" is still listed.
  EXPECT_EQ(got, (std::vector<std::string>{"a|active|-", "b|active|0", "c|tombstoned|-"}));
  EXPECT_NE(a.body.find("\"is_active\":true,\"backup_schedule_hour\":0}"), std::string::npos) << a.body;
}

TEST_F(AgentDatabases, ResumeLeavesPausedAndReviewedDatabasesAsTheyAre) {
  for (const char* name : {"active", "paused", "review", "tomb"}) {
    ASSERT_EQ(registerDB(name, "postgresql", key).status, 200);
  }
  ASSERT_EQ(registerDB("theirs", "postgresql", otherKey).status, 200);
  setState("paused", "paused");
  setState("review", "needs_review");
  setState("tomb", "tombstoned");
  setState("theirs", "paused");

  const Answer a = agentCall("POST", "/api/v1/agent/resume", "{}", key);
  ASSERT_EQ(a.status, 200) << a.body;
  // Of the caller's four rows only "active" is counted, though its state does not change. The
  // paused row of m2 is not counted either.
  EXPECT_EQ(a.body, "{\"updated\":1}\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  for (const auto& [name, state] : std::vector<std::pair<std::string, std::string>>{{"active", "active"},
                                                                                    {"paused", "paused"},
                                                                                    {"review", "needs_review"},
                                                                                    {"tomb", "tombstoned"},
                                                                                    {"theirs", "paused"}}) {
    EXPECT_EQ(value<std::string>("SELECT lifecycle_status::text FROM databases WHERE name = $1", name), state) << name;
  }
}

TEST_F(AgentDatabases, WithoutTheAgentsKeyTheGuardAnswers) {
  // The installation key is judged first: the first case lacks both keys and is told of X-API-Key,
  // and the second is refused although its agent key is good.
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    std::string agentKey;
    std::string body;
  } cases[] = {
      {"no installation key", {{"X-API-Key", ""}}, "", json("X-API-Key header is required")},
      {"unknown installation key", {{"X-API-Key", "plm-install-nope"}}, key, json("invalid API key")},
      {"no agent key", {{"X-Agent-Machine-ID", "m1"}}, "", json("agent key required")},
      {"unknown agent key", {}, "plm-agent-nope", json("invalid agent key")},
  };
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/v1/agent/databases"}, {"GET", "/api/v1/agent/databases"}, {"POST", "/api/v1/agent/resume"}};
  for (const Case& c : cases) {
    for (const auto& [method, path] : routes) {
      SCOPED_TRACE(std::string(c.what) + ": " + method + " " + path);
      // The body is a valid registration, so the zero row count at the end shows that the guard
      // stopped the request before the route could store it.
      const Answer a = agentCall(method, path, R"({"name":"app","engine":"mysql"})", c.agentKey, c.headers);
      EXPECT_EQ(a.status, 401) << a.body;
      EXPECT_EQ(a.body, c.body);
      // The guard sends its JSON text as text/plain, unlike the routes' own errors, which are
      // application/json.
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(databaseRows(), 0);
}

TEST(NormalizeAgentEngine, MapsTheKnownNamesOnly) {
  // Only blanks at the ends are dropped. An inner space, a version suffix or a short form such as
  // "pg" gives nullopt, not a near match.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"postgresql", "postgresql"}, {"Postgres ", "postgresql"}, {"\tPOSTGRESQL\n", "postgresql"},
      {"MariaDB", "mariadb"},       {"mysql", "mysql"},          {" MySQL ", "mysql"},
      {"oracle", std::nullopt},     {"", std::nullopt},          {"postgre sql", std::nullopt},
      {"pg", std::nullopt},         {"mysql8", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAgentEngine(in), want) << in;
}

}  // namespace
}  // namespace pellomar::api
