// Table-level restores: the request rules, the form, the token API, the
// approval of an overwrite and the agents' routes, over a migrated console
// database behind the real guards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/approval/approval_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/api/tablepitr/tablepitr_routes.hpp"
#include "internal/authifadapter/agent_store_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/approval_store.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;
using tablepitr::TableRef;
using testing::Answer;
using testing::Browser;

// Compared with the whole message, so it has to match the text of checkTablePITRTarget character
// for character.
constexpr const char* kSuffixError =
    "Zielname ist kein gültiger Tabellen-Suffix (Buchstaben, Ziffern, Unterstrich, $; Tabellenname und Suffix "
    "zusammen höchstens 63 Zeichen).";
// Shared by the rule test, the form test and the token API test, since the three paths must refuse
// with the same words.
constexpr const char* kOverwriteError = "Überschreiben ist nur beim Ziel „Neue Tabelle“ möglich.";

// Runs parsing and target rules together without a database. Lengths sit on the limit of 63: a
// 60-character table with "_v2" gives exactly 63 and passes, with "_v23" it gives 64 and fails.
// The default suffix has 25 characters, so the same table would reach 85.
TEST(TablePITRTarget, DefaultsAndRulesByDestination) {
  // An empty wantError means the request is accepted; only then is wantTarget compared.
  const struct {
    const char* name;
    std::string time, destination, target;
    bool overwrite;
    std::vector<TableRef> tables;
    std::string wantTarget, wantError;
  } cases[] = {
      {"default in the zone given",
       "2026-10-02T16:03:00+02:00",
       "new_table",
       "",
       false,
       {{"", "orders"}},
       "_restored_20261002_160300",
       ""},
      {"default of the same moment in UTC",
       "2026-10-02T14:03:00Z",
       "new_table",
       "",
       false,
       {{"", "orders"}},
       "_restored_20261002_140300",
       ""},
      {"a negative zone",
       "2026-10-02T14:03:00.5-05:30",
       "new_table",
       "",
       true,
       {{"", "o"}},
       "_restored_20261002_140300",
       ""},
      {"a suffix that fits a 60-character table",
       "2026-10-02T14:03:00Z",
       "new_table",
       "_v2",
       false,
       {{"", std::string(60, 't')}},
       "_v2",
       ""},
      {"one character too many",
       "2026-10-02T14:03:00Z",
       "new_table",
       "_v23",
       false,
       {{"", "short"}, {"", std::string(60, 't')}},
       "",
       kSuffixError},
      {"the default is too long for a 60-character table",
       "2026-10-02T14:03:00Z",
       "new_table",
       "",
       false,
       {{"", std::string(60, 't')}},
       "",
       kSuffixError},
      {"a suffix with a hyphen", "2026-10-02T14:03:00Z", "new_table", "_a-b", false, {{"", "o"}}, "", kSuffixError},
      {"a separate database by the database rule",
       "2026-10-02T14:03:00Z",
       "separate_db",
       "shop",
       false,
       {{"", "o"}},
       "",
       "Zielname muss sich vom Quell-Datenbanknamen unterscheiden."},
      {"a separate database needs a name",
       "2026-10-02T14:03:00Z",
       "separate_db",
       "",
       false,
       {{"", "o"}},
       "",
       "Zielname fehlt."},
      {"a separate database", "2026-10-02T14:03:00Z", "separate_db", "shop_then", false, {{"", "o"}}, "shop_then", ""},
      {"a dump drops the name", "2026-10-02T14:03:00Z", "sql_dump", "ignored-name!", false, {{"", "o"}}, "", ""},
      {"overwrite into a separate database",
       "2026-10-02T14:03:00Z",
       "separate_db",
       "shop_then",
       true,
       {{"", "o"}},
       "",
       kOverwriteError},
      {"overwrite into a dump", "2026-10-02T14:03:00Z", "sql_dump", "", true, {{"", "o"}}, "", kOverwriteError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moment = parseTablePITRMoment(c.time);
    ASSERT_TRUE(moment.has_value());
    // The offset is passed on with the moment: 16:03+02:00 and 14:03Z are the same instant, yet
    // their default suffixes end in 160300 and 140300.
    tablePITRRequest req{c.time, moment->first, moment->second, c.tables, c.destination, c.target, c.overwrite};
    // Upper case on purpose: the target "shop" must still be refused as the name of the source
    // database "SHOP", so the comparison may not depend on case.
    auto problem = checkTablePITRTarget(req, "SHOP");
    EXPECT_EQ(problem.value_or(""), c.wantError);
    if (!problem) {
      EXPECT_EQ(req.TargetName, c.wantTarget);
    }
  }
  EXPECT_FALSE(parseTablePITRMoment("2026-10-02 14:03:00").has_value());
  EXPECT_FALSE(parseTablePITRMoment("2026-10-02T14:03:00").has_value()) << "a moment needs its zone";
}

// Serves the feature's and the approval's routes from one handler over one tenant with two
// administrators, a MySQL database and an agent. The agent has not asked for jobs yet, so a test
// that needs the feature calls polled() first.
class TablePITRRequests : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // seeding would go on with a half-built core.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    tenant = admin.tenant;
    // Overwrites need two people, so a second administrator of the same tenant is there to decide
    // what the first one files.
    second = seed_user({.tenant = tenant, .email = "second@example.com", .role = "admin"});
    feature_ = std::make_unique<TablePITRRoutes>(core(), tablepitr::Store(pool(), core().clock()),
                                                 restoretodb::Store(pool(), core().clock()));
    approval_ = std::make_unique<ApprovalRoutes>(core());
    // The executor has to be registered before requests are served; otherwise an approved
    // overwrite would find nothing to run it.
    feature_->registerApprovalActions(*approval_);
    routes_ = routesOf({feature_->routes(), approval_->routes()});
    shop = seed_database({.tenant = tenant, .name = "shop", .engine = "mysql"});
    // An agent's request carries two keys, the tenant's installation key and the agent's own, so
    // both are stored before agentCall can succeed.
    ASSERT_TRUE(authifadapter::testing::setInstallationKey(pool(), ctx(), tenant, kInstall).ok());
    ASSERT_TRUE(authifadapter::testing::seedAgent(pool(), ctx(), {.tenant = tenant, .id = agent(), .key = kKey}).ok());
    // From here on the core runs on the fixture's clock, the one polled() counts back from.
    core().setClock(clock);
  }
  // The handler goes first because it leads into the two route objects, which are freed next. The
  // core gets the real clock back while the fixture's clock still exists.
  void TearDown() override {
    routes_ = nullptr;
    approval_.reset();
    feature_.reset();
    core().setClock(real_clock());
    CoreTest::TearDown();
  }
  std::string agent() const { return tenant.str() + "-a1"; }
  // The agent asked for jobs `ago` before the test clock's now.
  void polled(Duration ago) {
    // Sets the column that a claim otherwise fills, so a test can choose the age of the last ask
    // without waiting or claiming.
    exec("UPDATE agents SET table_pitr_polled_at = $2 WHERE id = $1", agent(), clock.now() - ago);
  }
  // Passing an empty key sends the request with a valid installation but no agent, which must end
  // in 401.
  Answer agentCall(const std::string& path, const std::string& body, const std::string& key = kKey) {
    Browser b(routes_);
    return b.send("POST", path, body,
                  {{"X-API-Key", kInstall}, {"X-Agent-Key", key}, {"Content-Type", "application/json"}});
  }
  // Stores only the SHA-256 of the token and hands the plain text back for the Authorization
  // header. The creator is the first administrator whatever the role, which matters where an
  // approval names its requester.
  std::string token(const std::string& role) {
    const std::string t = "pmt_tpitr_" + role;
    auto made = core().svc().apiTokens().CreateAPIToken(ctx(), tenant, "tpitr " + role, platform::crypto::sha256_hex(t),
                                                        "pmt_tpit", role, admin.id, std::nullopt);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return t;
  }
  Answer api(const std::string& method, const std::string& path, const std::string& body, const std::string& tok) {
    // Each call uses a new browser without a sign-in, so the bearer token alone identifies the
    // caller.
    Browser script(routes_);
    return script.send(method, path, body, {{"Authorization", "Bearer " + tok}, {"Content-Type", "application/json"}});
  }
  std::string page() const { return "/admin/databases/" + shop.str() + "/table-pitr"; }
  // Takes pairs and not a map because a field may repeat: several "tables" entries in one form
  // must all arrive, in their order.
  static http::Values form(const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Values v;
    for (const auto& [k, val] : fields) v.add(k, val);
    return v;
  }
  // Counts the tenant's jobs in any state, so 0 proves that nothing was queued at all.
  int64_t jobs() { return value<int64_t>("SELECT count(*) FROM table_pitr_jobs WHERE tenant_id = $1", tenant); }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

  static constexpr const char* kInstall = "plm-install-0123456789abcdef0123456789abcdef0123456789abcdef";
  static constexpr const char* kKey = "plm-agent-111111111111111111111111111111111111111111111111";
  // Starts at the real time, which keeps it close to the now() that the tests' SQL statements use.
  platform::base::FakeClock clock{real_clock().now()};
  authifadapter::testing::SeededUser admin, second;
  UUID tenant, shop;
  std::unique_ptr<TablePITRRoutes> feature_;
  std::unique_ptr<ApprovalRoutes> approval_;
  http::Handler routes_;
};

// Walks the window of 24 hours from both sides: never asked and 25 hours ago are refused on page,
// form and API, while 23 hours ago opens the form. Afterwards the mark is cleared and a real claim
// has to open it again.
TEST_F(TablePITRRequests, TheFeatureIsOnlyWhileAnAgentAskedWithinADay) {
  Browser a = signedIn(routes_, admin);
  const std::string notice =
      "Tabellen-PITR ist noch nicht verfügbar: kein Agent dieses Mandanten führt Tabellen-Wiederherstellungen aus.";
  const std::string body = R"({"target_time": "2026-10-02T14:03:00Z", "tables": [{"table": "orders"}],)"
                           R"( "destination": "sql_dump"})";
  const std::string tok = token("admin");
  const struct {
    const char* name;
    std::optional<Duration> ago;
    bool available;
  } cases[] = {{"never", std::nullopt, false}, {"25 h ago", 25h, false}, {"23 h ago", 23h, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the column as seeded, so it covers an agent that has never asked.
    if (c.ago) polled(*c.ago);
    const Answer p = a.get(page());
    ASSERT_EQ(p.status, 200) << p.body;
    // Notice and form exclude each other: the page must show exactly one of them.
    EXPECT_EQ(has(p.body, notice), !c.available);
    EXPECT_EQ(has(p.body, "id=\"table-pitr-form\""), c.available);
    // Stops before submitting, since the form would now queue a job and break the count of 0
    // below.
    if (c.available) break;
    const Answer f = a.submit(
        page(), form({{"target_time", "2026-10-02T14:03:00Z"}, {"tables", "orders"}, {"destination", "sql_dump"}}));
    EXPECT_EQ(f.status, 400);
    EXPECT_TRUE(has(f.body, notice));
    const Answer viaAPI = api("POST", "/api/v1/databases/" + shop.str() + "/table-pitr", body, tok);
    // The API answers 422 where the form shows its page with 400; the code in the envelope is
    // still validation_failed.
    EXPECT_EQ(viaAPI.status, 422) << viaAPI.body;
    EXPECT_EQ(nlohmann::json::parse(viaAPI.body)["error"]["code"], "validation_failed");
  }
  EXPECT_EQ(jobs(), 0);

  // A claim is what counts as asking, also when nothing waits.
  exec("UPDATE agents SET table_pitr_polled_at = NULL");
  const Answer none = agentCall("/api/v1/agent/table-pitr/claim", "{}");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  // Nothing but the claim has touched the agent's mark since it was cleared, so the form can only
  // be back because of that empty-handed claim.
  EXPECT_TRUE(has(a.get(page()).body, "id=\"table-pitr-form\""));
  EXPECT_EQ(agentCall("/api/v1/agent/table-pitr/claim", "{}", "").status, 401);
  // The claim's token, or none from an older agent; a body that is no such
  // request is refused.
  for (const char* body : {"", R"({"claim_token":"t1"})"}) {
    EXPECT_EQ(agentCall("/api/v1/agent/table-pitr/claim", body).status, 204) << body;
  }
  // Broken JSON, a token that is not a string, and an array where an object is expected.
  for (const char* body : {"{", R"({"claim_token":3})", "[]"}) {
    EXPECT_EQ(agentCall("/api/v1/agent/table-pitr/claim", body).status, 400) << body;
  }
}

// A database id that is no UUID is bad input on the page, its table list
// and its form; another tenant's database is not found. Nothing is queued.
TEST_F(TablePITRRequests, ADatabaseIDThatIsNoUUIDIsBadInput) {
  // Together with the complete form below, this leaves the ID as the only reason to refuse.
  polled(1h);
  Browser a = signedIn(routes_, admin);
  a.get(page());
  const UUID foreign = seed_database({.tenant = seed_tenant(), .name = "theirs"});
  const http::Values form = [] {
    http::Values v;
    v.add("target_time", "2026-10-02T14:03:00Z");
    v.add("tables", "orders");
    v.add("destination", "sql_dump");
    return v;
  }();
  // The third ID is a real one with a digit appended, 37 characters instead of 36, so a parser
  // that stops after a valid prefix would be caught. The last is well formed and exists, but in
  // another tenant.
  for (const auto& [id, status] :
       {std::pair<std::string, int>{"nope", 400}, {"%27%3B--", 400}, {shop.str() + "0", 400}, {foreign.str(), 404}}) {
    const std::string base = "/admin/databases/" + id + "/table-pitr";
    SCOPED_TRACE(base);
    EXPECT_EQ(a.get(base).status, status);
    // The table list picks its status by its own rule, not through statusOf, so it is checked
    // beside the page and the form.
    EXPECT_EQ(a.get(base + "/tables.json").status, status);
    EXPECT_EQ(a.submit(base, form).status, status);
  }
  EXPECT_EQ(jobs(), 0);
}

// The order of the cases matters. The refused ones come first and must store nothing, "queued"
// then creates the only job, and the last case relies on that job still waiting.
TEST_F(TablePITRRequests, TheFormChecksInOrderAndQueuesAJob) {
  polled(1h);
  Browser a = signedIn(routes_, admin);
  a.get(page());
  // The two sides of the limit on names: 63 characters are accepted in the "queued" case, 64 are
  // refused.
  const std::string t63(63, 't'), t64(64, 't');
  // The expected tables are compared only for a case without an error.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string error;  // empty: queued
    std::vector<TableRef> tables;
  } cases[] = {
      {"bad time",
       {{"target_time", "2026-10-02 14:03"}, {"tables", "orders"}, {"destination", "sql_dump"}},
       "Ungültiger Zeitpunkt. Bitte im Format YYYY-MM-DDTHH:MM:SS+TZ eingeben.",
       {}},
      {"no tables",
       {{"target_time", "2026-10-02T14:03:00Z"}, {"destination", "sql_dump"}},
       "Mindestens eine Tabelle muss ausgewählt werden.",
       {}},
      {"a.b.c",
       {{"target_time", "2026-10-02T14:03:00Z"},
        {"tables", "orders"},
        {"tables", "a.b.c"},
        {"destination", "sql_dump"}},
       "Ungültiger Tabellenname: a.b.c",
       {}},
      {"64 characters",
       {{"target_time", "2026-10-02T14:03:00Z"}, {"tables", t64}, {"destination", "sql_dump"}},
       "Ungültiger Tabellenname: " + t64,
       {}},
      {"a digit first",
       {{"target_time", "2026-10-02T14:03:00Z"}, {"tables", "1orders"}, {"destination", "sql_dump"}},
       "Ungültiger Tabellenname: 1orders",
       {}},
      {"bad schema",
       {{"target_time", "2026-10-02T14:03:00Z"}, {"tables", "s-1.orders"}, {"destination", "sql_dump"}},
       "Ungültiger Schema-Name: s-1",
       {}},
      {"bad destination",
       {{"target_time", "2026-10-02T14:03:00Z"}, {"tables", "orders"}, {"destination", "disk"}},
       "Ungültiges Ziel. Erlaubt: new_table, separate_db, sql_dump.",
       {}},
      {"overwrite into a dump",
       {{"target_time", "2026-10-02T14:03:00Z"},
        {"tables", "orders"},
        {"destination", "sql_dump"},
        {"overwrite", "on"}},
       kOverwriteError,
       {}},
      {"queued",
       {{"target_time", " 2026-10-02T16:03:00+02:00 "},
        {"tables", "orders"},
        {"tables", "sales.orders"},
        {"tables", ".orders"},
        {"tables", t63},
        {"tables", "orders"},
        {"destination", " sql_dump "},
        {"overwrite", "true"}},
       "",
       {{"public", "orders"}, {"sales", "orders"}, {"", "orders"}, {"public", t63}, {"public", "orders"}}},
      {"a second request while one waits",
       {{"target_time", "2026-10-02T14:03:00Z"}, {"tables", "orders"}, {"destination", "sql_dump"}},
       "Für diese Datenbank existiert bereits ein ausstehender oder laufender Tabellen-PITR-Job.",
       {}},
  };
  // The queued case also shows what the form forgives: blanks around time and destination are
  // trimmed, a table named twice is kept twice, and a leading dot gives an empty schema instead of
  // "public".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer ans = a.submit(page(), form(c.fields));
    if (!c.error.empty()) {
      EXPECT_EQ(ans.status, 400) << ans.body;
      EXPECT_TRUE(has(ans.body, c.error)) << ans.body;
      // A refusal must offer the way back to the form of the same database.
      EXPECT_TRUE(has(ans.body, "href=\"" + page() + "\""));
      continue;
    }
    ASSERT_EQ(ans.status, 303) << ans.body;
    EXPECT_EQ(ans.location(), "/admin/jobs?triggered=table_pitr");
    // Read back from the store and not from the page, so the test sees exactly what an agent would
    // later be given.
    auto listed = tablepitr::Store(pool()).ListByDatabase(ctx(), tenant, shop, 0);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    const tablepitr::Job& j = (*listed)[0];
    EXPECT_EQ(j.Tables, c.tables);
    // The form sent 16:03 at +02:00, which is stored as the instant 14:03 UTC.
    EXPECT_EQ(j.TargetTime, *platform::text::parse_rfc3339("2026-10-02T14:03:00Z"));
    EXPECT_EQ(j.Destination, "sql_dump");
    EXPECT_EQ(j.TargetName, "");
    EXPECT_FALSE(j.Overwrite) << "only \"on\" ticks the box";
    EXPECT_EQ(j.Engine, "mysql");
    const auto details = nlohmann::json::parse(value<std::string>(
        "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = 'table_pitr.created'", tenant));
    EXPECT_EQ(details["job_id"], j.ID.str());
    // The audit keeps the text as entered, zone included, with only the blanks around it removed.
    EXPECT_EQ(details["target_time"], "2026-10-02T16:03:00+02:00");
  }
  // Still one after the last case: the second request was refused without leaving a row.
  EXPECT_EQ(jobs(), 1);
  const Answer en = a.get(page() + "?lang=en");
  EXPECT_TRUE(has(en.body, "Restore table"));
  EXPECT_TRUE(has(en.body, "SQL dump"));
  // The label of the status "pending" in English, which shows that the stored value is translated
  // for display.
  EXPECT_TRUE(has(en.body, "waiting"));
  const Answer de = a.get(page());
  EXPECT_TRUE(has(de.body, "shop (MySQL)"));
  // Follows the order of the form; the entry with an empty schema appears with its leading dot.
  EXPECT_TRUE(has(de.body, "public.orders, sales.orders, .orders"));
}

// Follows an overwrite from the form through the filed request to the job, with the second
// administrator deciding. In between, the request's stored details are the only carrier of what
// was asked.
TEST_F(TablePITRRequests, AnOverwriteWaitsForASecondAdministrator) {
  polled(1h);
  Browser a = signedIn(routes_, admin);
  a.get(page());
  // No target name is sent, so the default suffix has to be worked out before the request is
  // filed.
  const Answer filed = a.submit(page(), form({{"target_time", "2026-10-02T16:03:00+02:00"},
                                              {"tables", "orders"},
                                              {"destination", "new_table"},
                                              {"overwrite", "on"}}));
  ASSERT_EQ(filed.status, 303) << filed.body;
  EXPECT_EQ(filed.location(), "/admin/approval?result=requested");
  EXPECT_EQ(jobs(), 0) << "no job before the approval";
  const std::string request = value<std::string>(
      "SELECT id::text FROM approval_requests WHERE tenant_id = $1 AND action = 'table_pitr_overwrite'", tenant);
  const auto payload = nlohmann::json::parse(
      value<std::string>("SELECT details::text FROM approval_requests WHERE id = $1::uuid", request));
  // Already resolved in the details: the approver decides on the final name, and the executor need
  // not derive it again.
  EXPECT_EQ(payload["target_name"], "_restored_20261002_160300");
  EXPECT_EQ(payload["target_time"], "2026-10-02T16:03:00+02:00");
  EXPECT_EQ(payload["database_id"], shop.str());
  // Left out because an overwrite is only possible into a new table; the job below still gets
  // "new_table" as its destination.
  EXPECT_FALSE(payload.contains("destination"));

  Browser b = signedIn(routes_, second);
  b.get("/admin/approval");
  // Decided in the second administrator's session, because the requester's own approval would not
  // satisfy the four-eyes rule.
  const Answer approved = b.submit("/admin/approval/decide", form({{"request_id", request}, {"decision", "approved"}}));
  EXPECT_EQ(approved.status, 303) << approved.body;
  auto listed = tablepitr::Store(pool()).List(ctx(), tenant, 0);
  ASSERT_TRUE(listed.ok());
  // The redirect's location is printed on failure, since the decision answers 303 and the body
  // alone would say little.
  ASSERT_EQ(listed->size(), 1u) << approved.location();
  EXPECT_EQ((*listed)[0].Destination, "new_table");
  EXPECT_TRUE((*listed)[0].Overwrite);
  EXPECT_EQ((*listed)[0].TargetName, "_restored_20261002_160300");
  // The execution is booked to the approver, not to the administrator who filed the request.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'approval.execute.table_pitr_overwrite'"
                           " AND actor = $1",
                           second.id),
            1);
}

// The executor must not rely on the checks made at filing time. It compares the database in the
// details with the one the request was filed for, and asks again whether an agent serves such
// restores.
TEST_F(TablePITRRequests, AnApprovalWhosePayloadNamesAnotherDatabaseOrNoAgentServesFails) {
  const UUID other = seed_database({.tenant = tenant, .name = "other", .engine = "mysql"});
  const struct {
    const char* name;
    std::string databaseID;
    bool poll;
    std::string line;
  } cases[] = {
      {"another database", other.str(), true, "Ungültige Ressource."},
      {"no agent", shop.str(), false,
       "Tabellen-PITR ist noch nicht verfügbar: kein Agent dieses Mandanten führt Tabellen-Wiederherstellungen aus."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the mark in each round, since the first case sets it and the second needs an agent
    // that has not asked.
    exec("UPDATE agents SET table_pitr_polled_at = NULL");
    if (c.poll) polled(1h);
    const nlohmann::json payload = {{"database_id", c.databaseID},
                                    {"target_time", "2026-10-02T14:03:00Z"},
                                    {"tables", {{{"schema", "public"}, {"table", "orders"}}}},
                                    {"target_name", "_r"}};
    // Filed straight through the store, which skips the form's checks and allows details that the
    // form would never write. The request itself is filed for "shop" in both cases.
    auto req = core().svc().approvals().CreateApprovalRequest(ctx(), tenant, admin.id, "table_pitr_overwrite",
                                                              "database", shop.str(), payload);
    ASSERT_TRUE(req.ok());
    Browser b = signedIn(routes_, second);
    b.get("/admin/approval");
    b.submit("/admin/approval/decide", form({{"request_id", req->ID.str()}, {"decision", "approved"}}));
    // The approval itself goes through; the failure is found in the request's execution_error,
    // where the executor's message is kept.
    EXPECT_EQ(value<std::string>("SELECT COALESCE(execution_error, '') FROM approval_requests WHERE id = $1", req->ID),
              c.line);
  }
  EXPECT_EQ(jobs(), 0);
}

// Goes through the refusals with their status, code and message, then queues one job, meets the
// conflict with it, lists it and files an overwrite. The refusals must leave nothing behind, or
// the first valid request would already be a conflict.
TEST_F(TablePITRRequests, TheTokenAPIRefusesWithItsEnvelopeAndQueuesOrFiles) {
  polled(1h);
  const std::string tok = token("admin");
  const std::string path = "/api/v1/databases/" + shop.str() + "/table-pitr";
  // A fragment without braces, with a valid time and destination; each case adds its own members
  // around it, so the one under test decides the answer.
  const std::string ok = R"("target_time": "2026-10-02T14:03:00Z", "destination": "separate_db")";
  const struct {
    const char* name;
    std::string path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"bad id", "/api/v1/databases/x/table-pitr", "{}", 400, "validation_failed", "Ungültige Datenbank-ID."},
      {"unknown database", "/api/v1/databases/" + UUID().str() + "/table-pitr", "{}", 404, "not_found",
       "Datenbank nicht gefunden."},
      {"bad body", path, "[", 400, "validation_failed", "Ungültiger Request-Body."},
      {"tables of another type", path, R"({"tables": "orders"})", 400, "validation_failed", "Ungültiger Request-Body."},
      {"untrimmed time", path, R"({"target_time": " 2026-10-02T14:03:00Z"})", 400, "validation_failed",
       "Ungültiger Zeitpunkt (RFC3339 erwartet)."},
      {"no tables", path, "{" + ok + "}", 400, "validation_failed", "mindestens eine Tabelle muss angegeben werden"},
      {"1orders", path, "{" + ok + R"(, "tables": [{"table": "1orders"}]})", 400, "validation_failed",
       "Ungültiger Tabellenname: 1orders"},
      {"bad schema", path, "{" + ok + R"(, "tables": [{"schema": "a.b", "table": "o"}]})", 400, "validation_failed",
       "Ungültiger Schema-Name: a.b"},
      {"bad destination", path,
       R"({"target_time": "2026-10-02T14:03:00Z", "tables": [{"table": "o"}], "destination": " sql_dump"})", 400,
       "validation_failed", "Ungültiges Ziel. Erlaubt: new_table, separate_db, sql_dump."},
      {"overwrite into a separate database", path,
       "{" + ok + R"(, "tables": [{"table": "o"}], "target_name": "shop2", "overwrite": true})", 400,
       "validation_failed", kOverwriteError},
  };
  // Two cases show where the API is stricter than the form: it does not trim the time or the
  // destination, so a leading blank is an error. The case without tables lacks a target name too,
  // which proves that the tables are checked first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = api("POST", c.path, c.body, tok);
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto e = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(e["error"]["code"], c.code);
    EXPECT_EQ(e["error"]["message"], c.message);
  }

  // The blanks around the target name are meant: unlike the time, it is accepted and stored
  // trimmed.
  const Answer queued =
      api("POST", path, "{" + ok + R"(, "tables": [{"table": "orders"}], "target_name": " shop_then "})", tok);
  ASSERT_EQ(queued.status, 202) << queued.body;
  const auto q = nlohmann::json::parse(queued.body);
  EXPECT_EQ(q["status"], "pending");
  EXPECT_EQ(q["destination"], "separate_db");
  EXPECT_EQ(q["message"], "table-pitr job created. The pellomar agent will claim and execute the restore.");
  const Answer busy = api("POST", path, "{" + ok + R"(, "tables": [{"table": "orders"}], "target_name": "x"})", tok);
  // The conflict has its own status and code here, where the form answers 400 with the same
  // refusal.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(busy.body)["error"]["code"], "job_conflict");
  const Answer list = api("GET", "/api/v1/table-pitr/jobs", "", tok);
  ASSERT_EQ(list.status, 200);
  const auto listed = nlohmann::json::parse(list.body);
  ASSERT_EQ(listed.size(), 1u);
  // The ID given out on creation must be the one under which the list shows the job.
  EXPECT_EQ(listed[0]["id"], q["job_id"]);
  EXPECT_EQ(listed[0]["target_name"], "shop_then") << "trimmed by the database rule's reading";

  // A second database is needed because "shop" still has its pending job, which would refuse the
  // overwrite before it is filed.
  const UUID other = seed_database({.tenant = tenant, .name = "other", .engine = "mysql"});
  const Answer filed = api("POST", "/api/v1/databases/" + other.str() + "/table-pitr",
                           R"({"target_time": "2026-10-02T14:03:00Z", "tables": [{"table": "o"}],)"
                           R"( "destination": "new_table", "overwrite": true})",
                           tok);
  ASSERT_EQ(filed.status, 202) << filed.body;
  const auto f = nlohmann::json::parse(filed.body);
  // Also a 202, so a script has to read the status to tell a filed request from a queued job.
  EXPECT_EQ(f["status"], "pending_approval");
  EXPECT_EQ(f["message"], "Überschreiben erfordert eine Vier-Augen-Freigabe; der Antrag wurde erstellt.");
  // A token is no person, so the approval is filed in the name of the user who created it; that
  // user then counts as the first pair of eyes.
  EXPECT_EQ(
      value<UUID>("SELECT requester_id FROM approval_requests WHERE id = $1::uuid", std::string(f["approval_id"])),
      admin.id);
  // Only the job of "shop" exists; filing the overwrite has made none.
  EXPECT_EQ(jobs(), 1);
  // The body would be refused as well, so the 403 shows that the role is checked before the
  // content.
  EXPECT_EQ(api("POST", path, "{}", token("viewer")).status, 403);
}

// A scoped member's list holds its database's newest jobs however many
// newer ones other databases have.
TEST_F(TablePITRRequests, AScopedListHoldsItsDatabasesJobsBehindNewerOnesOfOthers) {
  const UUID other = seed_database({.tenant = tenant, .name = "other", .engine = "mysql"});
  // The one job of "shop" is a day old, older than each of the 30 that follow.
  exec(
      "INSERT INTO table_pitr_jobs (tenant_id, database_id, database_name, engine, target_time, tables, destination,"
      " target_name, status, created_at)"
      " VALUES ($1, $2, 'shop', 'mysql', now(), '[]', 'separate_db', 'shop_then', 'success',"
      " now() - interval '1 day')",
      tenant, shop);
  // Thirty finished jobs, 1 to 30 minutes old. They alone would fill the 20 places of the list, so
  // filtering by scope after the limit would leave the scoped member with nothing. Being finished,
  // they do not collide with the rule of one active job per database.
  exec(
      "INSERT INTO table_pitr_jobs (tenant_id, database_id, database_name, engine, target_time, tables, destination,"
      " target_name, status, created_at)"
      " SELECT $1, $2, 'other', 'mysql', now(), '[]', 'separate_db', 'other_' || n, 'success',"
      " now() - make_interval(mins => n) FROM generate_series(1, 30) n",
      tenant, other);
  const auto scoped = seed_user({.tenant = tenant, .email = "scoped@example.com", .role = "operator"});
  // Limits the operator to "shop" alone; the other database of the same tenant must then stay out
  // of sight.
  exec(
      "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, scope_id)"
      " VALUES ($1, $2, 'database', $3)",
      scoped.id, tenant, shop);
  // Made by hand because token() names the administrator as creator, while the scope has to come
  // from the user behind the token.
  const std::string tok = "pmt_tpitr_scoped";
  ASSERT_TRUE(core()
                  .svc()
                  .apiTokens()
                  .CreateAPIToken(ctx(), tenant, "scoped", platform::crypto::sha256_hex(tok), "pmt_tpit", "operator",
                                  scoped.id, std::nullopt)
                  .ok());
  const Answer list = api("GET", "/api/v1/table-pitr/jobs", "", tok);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto listed = nlohmann::json::parse(list.body);
  ASSERT_EQ(listed.size(), 1u) << list.body;
  EXPECT_EQ(listed[0]["target_name"], "shop_then");
  // The unscoped administrator gets 20 of the 31 jobs, which confirms that the limit was in force
  // for the scoped list too.
  EXPECT_EQ(nlohmann::json::parse(api("GET", "/api/v1/table-pitr/jobs", "", token("admin")).body).size(), 20u);
}

// Leads one job through its states: pending, where a report is refused, running after the claim,
// and failed after the first accepted report. Each 409 on the way shows that a report counts only
// while the job runs.
TEST_F(TablePITRRequests, TheClaimantTakesAndReportsAJobOnce) {
  polled(1h);
  // Created through the store, since the fraction of a second in the target time and the exact
  // fields are easier to set there than through the form.
  tablepitr::Job j;
  j.TenantID = tenant;
  j.DatabaseID = shop;
  j.DatabaseName = "shop";
  j.Engine = "mysql";
  j.TargetTime = *platform::text::parse_rfc3339("2026-10-02T14:03:00.250Z");
  j.Tables = {{"shop", "orders"}};
  j.Destination = "new_table";
  j.TargetName = "_r";
  auto made = tablepitr::Store(pool()).Create(ctx(), j);
  ASSERT_TRUE(made.ok());
  const std::string complete = "/api/v1/agent/table-pitr/" + made->ID.str() + "/complete";
  // The report itself is valid, so only the state of the job can be the reason for the 409.
  EXPECT_EQ(agentCall(complete, R"({"success": true})").status, 409) << "not claimed yet";

  const Answer claim = agentCall("/api/v1/agent/table-pitr/claim", "");
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(claim.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(claim.headers.get("Cache-Control"), "no-store");
  const auto c = nlohmann::json::parse(claim.body);
  EXPECT_EQ(c["job_id"], made->ID.str());
  EXPECT_EQ(c["database_id"], shop.str());
  EXPECT_EQ(c["tables"], nlohmann::json::parse(R"([{"schema":"shop","table":"orders"}])"));
  // Compared as instants and not as text, because the answer is written in the local zone. The
  // stored .250 seconds must be gone.
  EXPECT_EQ(*platform::text::parse_rfc3339(std::string(c["target_time"])),
            *platform::text::parse_rfc3339("2026-10-02T14:03:00Z"))
      << "whole seconds";
  EXPECT_EQ(c["overwrite"], false);

  // Sent while the job is running. The report with the bad body names that very job, so the
  // accepted report below also proves that a refused one does not end it.
  const struct {
    const char* name;
    std::string path, body;
    int status;
    std::string text;
  } refused[] = {
      {"bad id", "/api/v1/agent/table-pitr/x/complete", "{}", 400, R"({"error":"invalid job ID"})"},
      {"bad body", complete, R"({"success": "yes"})", 400, R"({"error":"invalid request body"})"},
      {"unknown job", "/api/v1/agent/table-pitr/" + UUID().str() + "/complete", "{}", 409,
       R"({"error":"table-pitr job is not running, not found, or not owned by this tenant"})"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const Answer a = agentCall(r.path, r.body);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.text(), r.text);
    // The agent routes send their errors as JSON text under a plain text type, and an agent that
    // looks at the header depends on this.
    EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Has counts and a summary but no "success" member; the default must be failure, so that an
  // incomplete report never passes as a finished restore.
  const Answer done = agentCall(complete, R"({"error": "", "table_count": 1, "total_rows": 42,)"
                                          R"( "audit_summary": {"rows": 42}})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.text(), R"({"status":"failed"})") << "no success flag: failed";
  EXPECT_EQ(agentCall(complete, R"({"success": true})").status, 409) << "a second report";
  auto stored = tablepitr::Store(pool()).Get(ctx(), tenant, made->ID);
  // The refused second report claimed success, so this also shows that it did not overwrite the
  // first outcome.
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->TotalRows, std::optional<int64_t>(42));
  // Looks for an entry without an actor, since an agent and not a user has reported.
  const auto details = nlohmann::json::parse(value<std::string>(
      "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = 'table_pitr.completed' AND actor IS NULL",
      tenant));
  EXPECT_EQ(details["job_id"], made->ID.str());
  // Kept as a nested object, not as a string that holds JSON, so the audit can be searched by its
  // members.
  EXPECT_EQ(details["audit_summary"], nlohmann::json::parse(R"({"rows": 42})"));
  EXPECT_EQ(details["success"], false);
}

// Asks first without any backup, then with a successful one and a newer failed one. The picker
// must pass over the failed backup and list what the older successful one counted.
TEST_F(TablePITRRequests, ThePickerListsTheNewestBackupsTables) {
  Browser a = signedIn(routes_, admin);
  const std::string url = page() + "/tables.json";
  const Answer none = a.get(url);
  ASSERT_EQ(none.status, 200);
  // A database without a backup is not an error: the answer is 200 with an empty array, never a
  // missing "tables" key.
  EXPECT_EQ(nlohmann::json::parse(none.body),
            nlohmann::json::parse(R"({"database":"shop","engine":"mysql","tables":[]})"));
  // Completed an hour ago, so the failed backup added next is the newer one. The table with 0 rows
  // has to be listed as well, because an empty table can still be chosen.
  exec(
      "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes,"
      " row_count_manifest) VALUES ($1, $2, 'success', now(), now(), now() - interval '1 hour', 0, $3::jsonb)",
      tenant, shop,
      std::string(R"({"version":1,"table_count":2,"tables":[{"schema":"shop","table":"orders","rows":3},)"
                  R"({"schema":"shop","table":"items","rows":0}]})"));
  // Newer but failed and without a manifest: picking simply the latest row would empty the list.
  exec(
      "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes)"
      " VALUES ($1, $2, 'failed', now(), now(), now(), 0)",
      tenant, shop);
  const Answer listed = a.get(url);
  EXPECT_EQ(listed.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(nlohmann::json::parse(listed.body)["tables"],
            nlohmann::json::parse(R"([{"schema":"shop","table":"orders","rows":3},)"
                                  R"({"schema":"shop","table":"items","rows":0}])"));
  // A well-formed ID that belongs to no database answers 404, apart from the 400 of a malformed
  // one.
  EXPECT_EQ(a.get("/admin/databases/" + UUID().str() + "/table-pitr/tables.json").status, 404);
}

}  // namespace
}  // namespace pellomar::api
