/*
 * Pins the exact JSON text of the database records, the registration request and the resume
 * answer, and checks that each reads back to the same values. Texts are compared byte for byte, so
 * a change in key order or in which keys are left out fails here even if the decoder would accept
 * it. Tables of bad input then cover the refusals, and for the list also the prefix and kind of
 * the error.
 */
#include "internal/wire/agent_database.hpp"

#include <gtest/gtest.h>

#include "internal/platform/json/parse.hpp"
#include "internal/wire/wire_testing.hpp"

namespace pellomar::wire {
namespace {

using platform::id::UUID;

using testing::encode;

// The two ids differ, so a codec that swapped `id` and `tenant_id` would fail the comparisons.
const UUID kID = *UUID::parse("0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11");
const UUID kTenant = *UUID::parse("7e57e57e-0000-4000-8000-000000000001");

// Compares the fields that travel in the JSON and leaves out LastSuccessfulBackupAt, which does
// not. A field added to the codec has to be added here too, or its loss in a round trip goes
// unnoticed.
bool same(const AgentDatabase& a, const AgentDatabase& b) {
  return a.ID == b.ID && a.TenantID == b.TenantID && a.Name == b.Name && a.Engine == b.Engine && a.Host == b.Host &&
         a.Port == b.Port && a.AgentID == b.AgentID && a.LifecycleStatus == b.LifecycleStatus &&
         a.IsActive == b.IsActive && a.BackupScheduleHour == b.BackupScheduleHour;
}

TEST(AgentDatabase, TheJSONFormLeavesOutWhatIsEmptyAndReadsBack) {
  // Every optional key but the backup hour is present here, and the quotes in the name make the
  // writer escape.
  const AgentDatabase registered{.ID = kID,
                                 .TenantID = kTenant,
                                 .Name = "app \"x\"=1",
                                 .Engine = "postgresql",
                                 .Host = "127.0.0.1",
                                 .Port = 5432,
                                 .AgentID = "7e57e57e-0000-4000-8000-000000000001-m1",
                                 .LifecycleStatus = "active",
                                 .IsActive = true};
  // The opposite case: host, port and agent stay at their defaults and must vanish from the text,
  // while hour 0 must stay.
  AgentDatabase hourZero{.ID = kID, .TenantID = kTenant, .Name = "shop", .Engine = "mariadb"};
  hourZero.LifecycleStatus = "paused";
  hourZero.BackupScheduleHour = 0;
  // Set to a real time on purpose, so that its absence from the text and from the record read back
  // proves the writer skips it.
  hourZero.LastSuccessfulBackupAt = platform::base::TimePoint{} + std::chrono::hours(1);

  struct Case {
    const char* what;
    AgentDatabase db;
    std::string json;
  } cases[] = {
      {"registered", registered,
       R"({"id":"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11","tenant_id":"7e57e57e-0000-4000-8000-000000000001",)"
       R"("name":"app \"x\"=1","engine":"postgresql","host":"127.0.0.1","port":5432,)"
       R"("agent_id":"7e57e57e-0000-4000-8000-000000000001-m1","lifecycle_status":"active","is_active":true})"},
      {"no host, port or agent; hour 0; the last success never written", hourZero,
       R"({"id":"0b6d2a1e-5c6f-4c1b-9f7e-2f1a1d0e9c11","tenant_id":"7e57e57e-0000-4000-8000-000000000001",)"
       R"("name":"shop","engine":"mariadb","lifecycle_status":"paused","is_active":false,"backup_schedule_hour":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = encode(c.db);
    EXPECT_EQ(text, c.json);
    auto back = parseAgentDatabase(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(same(*back, c.db));
    EXPECT_FALSE(back->LastSuccessfulBackupAt);
  }

  const std::string list = encode(std::vector<AgentDatabase>{registered, hourZero});
  // The list must be the two single texts joined by a comma, which ties the list writer to the
  // record writer.
  EXPECT_EQ(list, "[" + cases[0].json + "," + cases[1].json + "]");
  auto back = parseAgentDatabaseList(list);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(same((*back)[0], registered));
  EXPECT_TRUE(same((*back)[1], hourZero));
  EXPECT_EQ(encode(std::vector<AgentDatabase>{}), "[]");
}

// Every body must be refused under the list's prefix. `wrongType` tells a well-formed document of
// the wrong shape from text that is not JSON: "<html>" fails in the parser and must not match
// ErrWrongType, while a port of "5432" must.
TEST(AgentDatabase, TheListRefusesWhatIsNotOne) {
  struct Case {
    const char* what;
    const char* body;
    bool wrongType;
  } cases[] = {
      {"not JSON", "<html>", false},
      {"an object", R"({"name":"app"})", true},
      {"an item as text", R"(["app"])", true},
      {"name as number", R"([{"name":1}])", true},
      {"engine as bool", R"([{"engine":true}])", true},
      {"port as text", R"([{"port":"5432"}])", true},
      {"hour fractional", R"([{"backup_schedule_hour":1.5}])", true},
      {"is_active as text", R"([{"is_active":"true"}])", true},
      {"id not a UUID", R"([{"id":"db-1"}])", true},
      {"tenant as number", R"([{"tenant_id":5}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseAgentDatabaseList(c.body);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind("parse agent databases: ", 0), 0u) << r.error().message();
    EXPECT_EQ(is(r.error(), platform::json::ErrWrongType), c.wrongType) << r.error().message();
  }
  // A null hour counts as absent, the unknown key "x" is ignored whatever its type, and the keys
  // left out, ids included, do not fail the read.
  auto nulls = parseAgentDatabaseList(R"([{"name":"app","engine":"mysql","backup_schedule_hour":null,"x":[]}])");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  ASSERT_EQ(nulls->size(), 1u);
  EXPECT_EQ((*nulls)[0].Name, "app");
  EXPECT_FALSE((*nulls)[0].BackupScheduleHour);
  auto none = parseAgentDatabaseList("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(RegisterDatabaseRequest, RoundTripsAndRefusesWrongTypes) {
  // The quote, backslash, space and equals sign check that only the backslash gets escaped in the
  // JSON.
  const registerDatabaseRequest req{"a'b\\c =x", "postgresql", true};
  const std::string text = encode(req);
  EXPECT_EQ(text, R"({"name":"a'b\\c =x","engine":"postgresql","wal_archive_enabled":true})");
  auto back = decodeRegisterDatabaseRequest(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->name, req.name);
  EXPECT_EQ(back->engine, req.engine);
  EXPECT_TRUE(back->wal_archive_enabled);

  // Null for the flag is accepted and leaves the struct's default of false.
  auto defaults = decodeRegisterDatabaseRequest(R"({"name":"app","engine":"mysql","wal_archive_enabled":null})");
  ASSERT_TRUE(defaults.ok());
  EXPECT_FALSE(defaults->wal_archive_enabled);

  // Covers broken JSON, values that are not objects, wrong field types, and a second object after
  // the first. The last body is valid JSON but too long: 9 + 1048576 + 2 = 1048587 bytes, 11 over
  // kAgentBodyLimit.
  const std::string refused[] = {
      "",
      "{",
      "[]",
      R"("app")",
      R"({"name":1,"engine":"mysql"})",
      R"({"name":"app","engine":["mysql"]})",
      R"({"name":"app","engine":"mysql","wal_archive_enabled":"yes"})",
      R"({"name":"app"} {})",
      "{\"name\":\"" + std::string(kAgentBodyLimit, 'x') + "\"}",
  };
  for (const std::string& body : refused) {
    // Only the first 80 characters are printed, as one of the bodies is over a megabyte.
    EXPECT_FALSE(decodeRegisterDatabaseRequest(body).ok()) << body.substr(0, 80);
  }
}

TEST(ResumeDatabasesResponse, RoundTrips) {
  EXPECT_EQ(encode(resumeDatabasesResponse{2}), R"({"updated":2})");
  auto r = parseResumeDatabasesResponse(R"({"updated":2})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->updated, 2);
  // An array, a count given as text and plain non-JSON must each fail rather than read as 0.
  for (const char* bad : {"[]", R"({"updated":"2"})", "x"}) {
    EXPECT_FALSE(parseResumeDatabasesResponse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace pellomar::wire
