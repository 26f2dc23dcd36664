// The databases page, its forms, the run status and the bulk actions
// through the console's route table over a migrated database: sessions,
// CSRF, per-database scopes, tenants, audit entries and the token API.
#include "internal/api/databases/databases_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/core/core_testing.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/authifadapter/scope_store.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using authifadapter::testing::SeededUser;
using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// Plain, case-sensitive substring search over the whole body, attributes included, so a negative
// check only means something for text that nothing else on the page contains.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Takes pairs rather than a map, so a test can name a field twice. It adds no form token: a body
// sent with post is refused with 403, and submit is what gets a form accepted.
http::Values dbForm(std::initializer_list<std::pair<std::string, std::string>> f) {
  http::Values v;
  for (const auto& [k, val] : f) v.add(k, val);
  return v;
}

// Each test starts with admins of two tenants. app and shop belong to the first tenant, are active
// and hang on one agent; other supplies the foreign tenant whose databases must stay out of reach.
class DatabasesRoutes : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // next line would dereference a core that may not have been built.
    if (HasFatalFailure()) return;
    databases_ = std::make_unique<DatabaseRoutes>(*core_);
    routes_ = routesOf({databases_->routes()});
    admin = seed("admin@example.com", "admin");
    other = seed("other@example.com", "admin");
    // Has to be set, and its row inserted, before the database() calls below, because that helper
    // writes this id into each database it creates for the admin's tenant.
    agent = admin.tenant.str() + "-m1";
    // Seen just now, which keeps the agent inside the 180 s that databaseNextRun demands before it
    // gives a time.
    exec("INSERT INTO agents (id, tenant_id, hostname, last_seen_at) VALUES ($1, $2, 'db-host', now())", agent,
         admin.tenant);
    app = database("app", "postgresql", "active");
    shop = database("shop", "mariadb", "active");
  }
  // DatabaseRoutes keeps a reference to the core, so it goes first, before the base class tears
  // the core down.
  void TearDown() override {
    databases_.reset();
    CoreTest::TearDown();
  }
  // ASSERT_TRUE needs a void function and ends only this helper: after a failed statement the
  // calling test is marked as failed but runs on.
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    auto n = pool().exec_params(ctx(), sql, args...);
    ASSERT_TRUE(n.ok()) << n.error().message();
  }
  // Returns a value, so it can only use EXPECT. A failed query fails the test and yields T{}, such
  // as 0 or an empty string. For a column that may be NULL, T is an optional.
  template <class T, class... A>
  T value(std::string_view sql, const A&... args) {
    auto v = pool().query_value<T>(ctx(), sql, args...);
    EXPECT_TRUE(v.ok()) << v.error().message();
    return v.ok() ? *v : T{};
  }
  // Without a tenant the database goes to the admin's tenant and gets the fixture's agent. With
  // one, no agent is linked, since that agent belongs to the admin's tenant.
  UUID database(const std::string& name, const std::string& engine, const std::string& lifecycle,
                const UUID* tenant = nullptr) {
    const UUID id = seed_database(
        {.tenant = tenant ? *tenant : admin.tenant, .name = name, .engine = engine, .lifecycle = lifecycle});
    if (!tenant) exec("UPDATE databases SET agent_id = $2 WHERE id = $1", id, agent);
    return id;
  }
  std::string lifecycle(const UUID& db) {
    return value<std::string>("SELECT lifecycle_status::text FROM databases WHERE id = $1", db);
  }
  // Counts the admin's tenant only and matches the action exactly, so "bulk.databases.backup_now"
  // does not include the "bulk.databases.backup_now.item" entries.
  int64_t audits(const std::string& action) {
    return value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = $2", admin.tenant, action);
  }
  // Signs in and loads the page once. Tests that submit forms start from here; those that only
  // read use signedIn directly.
  Browser page(const SeededUser& u) {
    Browser b = signedIn(routes_, u);
    EXPECT_EQ(b.get("/admin/databases").status, 200);
    return b;
  }
  // Stores only the SHA-256 of the token and returns the plain text for the Authorization header.
  // The role is the token's own and may be lower than its creator's. The text is built from email
  // and role, so a second call with the same pair would produce the same token.
  std::string token(const SeededUser& creator, const std::string& role) {
    const std::string t = "pmt_db_" + creator.email + role;
    auto made =
        core().svc().apiTokens().CreateAPIToken(ctx(), creator.tenant, "bulk " + role, platform::crypto::sha256_hex(t),
                                                "pmt_db", role, creator.id, std::nullopt);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return t;
  }
  // Uses a fresh browser without a session, so the bearer token is the only credential and no form
  // token is involved.
  Answer bulkAPI(const std::string& tok, const std::string& body) {
    Browser script(routes_);
    return script.send("POST", "/api/v1/databases/actions", body,
                       {{"Authorization", "Bearer " + tok}, {"Content-Type", "application/json"}});
  }
  // Keeps the order of the ids, which the tests rely on when they read results by index.
  static std::string idsJSON(const std::vector<UUID>& ids) {
    nlohmann::json a = nlohmann::json::array();
    for (const UUID& id : ids) a.push_back(id.str());
    return a.dump();
  }

  std::unique_ptr<DatabaseRoutes> databases_;
  http::Handler routes_;
  SeededUser admin, other;
  std::string agent;
  UUID app, shop;
};

TEST_F(DatabasesRoutes, PageListsJudgesAndPagesTheTenantsDatabases) {
  // shop gets only a failed backup and app none at all, so a single page has to show both the
  // failure line and the text for a missing backup.
  exec("INSERT INTO backups (database_id, tenant_id, status, completed_at) VALUES ($1, $2, 'failed', now())", shop,
       admin.tenant);
  database("elsewhere", "postgresql", "active", &other.tenant);
  Browser b = signedIn(routes_, admin);
  Answer a = b.get("/admin/databases");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, "app") && has(a.body, "PostgreSQL") && has(a.body, "MariaDB"));
  EXPECT_FALSE(has(a.body, "elsewhere"));
  EXPECT_TRUE(has(a.body, "noch kein Backup"));
  EXPECT_TRUE(has(a.body, "Letztes Backup fehlgeschlagen"));
  EXPECT_TRUE(has(a.body, "PITR für diese Engine nicht verfügbar"));  // MariaDB
  EXPECT_TRUE(has(a.body, "data-run-for=\"" + app.str() + "\""));
  // The failed database comes first.
  EXPECT_LT(a.body.find("data-database=\"" + shop.str()), a.body.find("data-database=\"" + app.str()));

  // Beyond the last page shows the last page.
  Answer last = b.get("/admin/databases?per_page=1&page=99");
  // Two databases at one per page make two pages. Page 99 falls back to page 2, which holds app,
  // because the failed shop takes page 1.
  ASSERT_EQ(last.status, 200);
  EXPECT_TRUE(has(last.body, "data-database=\"" + app.str()));
  EXPECT_FALSE(has(last.body, "data-database=\"" + shop.str()));
  // The paging links must carry per_page along; the ampersand may be written escaped or bare.
  EXPECT_TRUE(has(last.body, "&amp;per_page=1") || has(last.body, "&per_page=1")) << last.body;

  // A query as a redirect would leave it, and the fixed German text the page must turn it into.
  struct Banner {
    const char* query;
    const char* text;
  };
  for (const Banner& c : {Banner{"error=lifecycle", "Aktion konnte nicht ausgeführt werden."},
                          Banner{"error=bulk_too_many", "Höchstens 500 Datenbanken pro Bulk-Aktion."},
                          Banner{"error=bulk_empty", "Keine gültige Datenbank ausgewählt."},
                          Banner{"success=paused", "Datenbank wurde pausiert."}}) {
    EXPECT_TRUE(has(b.get(std::string("/admin/databases?") + c.query).body, c.text)) << c.query;
  }
  // A code outside the known ones draws no error banner.
  EXPECT_FALSE(has(b.get("/admin/databases?error=%3Cscript%3E").body, "banner--danger"));
  // A status outside the lifecycle values fails the list, not the page.
  Answer bad = b.get("/admin/databases?status=deleted");
  ASSERT_EQ(bad.status, 200);
  EXPECT_TRUE(has(bad.body, "Datenbank-Liste konnte nicht geladen werden."));
  // English.
  Answer en = b.get("/admin/databases?lang=en");
  EXPECT_TRUE(has(en.body, "no backup yet")) << en.body.substr(0, 400);
}

TEST_F(DatabasesRoutes, PauseResumeAndScheduleWithCSRFScopeAndTenant) {
  Browser b = page(admin);
  // Without the form token nothing changes.
  EXPECT_EQ(b.post("/admin/databases/pause", dbForm({{"database_id", app.str()}})).status, 403);
  EXPECT_EQ(lifecycle(app), "active");

  Answer paused = b.submit("/admin/databases/pause", dbForm({{"database_id", app.str()}}));
  EXPECT_EQ(paused.status, 303);
  EXPECT_EQ(paused.location(), "/admin/databases?success=paused");
  EXPECT_EQ(lifecycle(app), "paused");
  // Exactly one entry: the post refused above for its missing token left none.
  EXPECT_EQ(audits("database.paused"), 1);
  Answer resumed = b.submit("/admin/databases/resume", dbForm({{"database_id", app.str()}}));
  EXPECT_EQ(resumed.location(), "/admin/databases?success=resumed");
  EXPECT_EQ(lifecycle(app), "active");
  EXPECT_EQ(audits("database.resumed"), 1);

  // A tombstoned database is never revived by a crafted post.
  const UUID gone = database("gone", "postgresql", "tombstoned");
  EXPECT_EQ(b.submit("/admin/databases/resume", dbForm({{"database_id", gone.str()}})).location(),
            "/admin/databases?error=lifecycle");
  EXPECT_EQ(lifecycle(gone), "tombstoned");
  // Still the one entry from resuming app, so the refused attempt was not recorded as a resume.
  EXPECT_EQ(audits("database.resumed"), 1);

  const UUID theirs = database("theirs", "postgresql", "active", &other.tenant);
  // Another tenant's database gets the same redirect as a tombstoned one, while a malformed or
  // missing id is answered with 400 by formDatabaseID.
  EXPECT_EQ(b.submit("/admin/databases/pause", dbForm({{"database_id", theirs.str()}})).location(),
            "/admin/databases?error=lifecycle");
  EXPECT_EQ(b.submit("/admin/databases/pause", dbForm({{"database_id", "nope"}})).status, 400);
  EXPECT_EQ(b.submit("/admin/databases/pause", dbForm({})).status, 400);

  // One submitted hour, the status expected for it and the column's value afterwards, where
  // nullopt stands for NULL.
  struct Hour {
    const char* in;
    int status;
    std::optional<int64_t> stored;
  };
  // An empty text and "hourly", even with spaces around it, end as NULL. parseScheduleHour reports
  // these as -1, yet a typed "-1" is refused just like 24.
  for (const Hour& c :
       {Hour{"7", 303, 7}, Hour{"0", 303, 0}, Hour{" hourly ", 303, std::nullopt}, Hour{"", 303, std::nullopt},
        Hour{"24", 400, std::nullopt}, Hour{"-1", 400, std::nullopt}, Hour{"x", 400, std::nullopt}}) {
    SCOPED_TRACE(c.in);
    // Clears what the previous case stored, so that a refused hour can be seen to have written
    // nothing.
    exec("UPDATE databases SET backup_schedule_hour = NULL WHERE id = $1", app);
    Answer a = b.submit("/admin/databases/schedule", dbForm({{"database_id", app.str()}, {"schedule_hour", c.in}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.text(), "Ungültige Stunde (0-23 oder 'hourly').");
    }
    EXPECT_EQ(value<std::optional<int64_t>>("SELECT backup_schedule_hour FROM databases WHERE id = $1", app), c.stored);
  }
  // The four accepted cases of the seven each leave an entry, including the two that keep the
  // column NULL; the three refused ones leave none.
  EXPECT_EQ(audits("database.schedule"), 4);
  Answer foreign =
      b.submit("/admin/databases/schedule", dbForm({{"database_id", theirs.str()}, {"schedule_hour", "5"}}));
  // Scheduling tells an unknown database apart with a 404, where pausing redirects with
  // error=lifecycle.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.text(), "Datenbank nicht gefunden.");

  // An operator scoped to shop may not touch app.
  auto op = authifadapter::testing::seedUser(pool(), ctx(), "op@example.com", testing::testPasswordHash(), "operator",
                                             admin.tenant);
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(core().svc().scopes().SetUserScopes(ctx(), op->id, admin.tenant, {shop}).ok());
  Browser scoped = page(*op);
  EXPECT_EQ(scoped.submit("/admin/databases/pause", dbForm({{"database_id", app.str()}})).location(),
            "/admin/databases?error=lifecycle");
  // A database of the own tenant but outside the user's scope leads to a redirect, not to the 404
  // given for another tenant's database.
  EXPECT_EQ(scoped.submit("/admin/databases/schedule", dbForm({{"database_id", app.str()}, {"schedule_hour", "3"}}))
                .location(),
            "/admin/databases?error=schedule");
  EXPECT_EQ(lifecycle(app), "active");
  EXPECT_EQ(audits("database.paused"), 1);
  // The same user and form succeed on shop, which shows that the refusals above came from the
  // scope and not from the operator role.
  EXPECT_EQ(scoped.submit("/admin/databases/pause", dbForm({{"database_id", shop.str()}})).location(),
            "/admin/databases?success=paused");

  // A viewer may read the page but not post.
  auto viewer = authifadapter::testing::seedUser(pool(), ctx(), "v@example.com", testing::testPasswordHash(), "viewer",
                                                 admin.tenant);
  ASSERT_TRUE(viewer.ok());
  Browser v = page(*viewer);
  // shop was paused just above, so a resume that slipped through would show as "active" in the
  // next check.
  EXPECT_EQ(v.submit("/admin/databases/resume", dbForm({{"database_id", shop.str()}})).status, 403);
  EXPECT_EQ(lifecycle(shop), "paused");
}

TEST_F(DatabasesRoutes, RunStatusReportsEachDatabasesNewestJob) {
  // Claimed 61 minutes ago, just over the hour allowed for a running claim. The stored status
  // therefore stays "claimed" while the state becomes "stale". The row names its database by
  // tenant and name, not by id.
  exec(
      "INSERT INTO backup_requests (tenant_id, database_name, status, requested_at, claimed_at, requested_by) "
      "VALUES ($1, 'app', 'claimed', now() - interval '62 minutes', now() - interval '61 minutes', 'test')",
      admin.tenant);
  // Needs no request row here: the needs_review state alone is expected to show up as a pending
  // restore test.
  const UUID review = database("review", "postgresql", "needs_review");
  Browser b = signedIn(routes_, admin);
  Answer a = b.get("/admin/databases/run-status");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  auto doc = nlohmann::json::parse(a.body);
  std::map<std::string, nlohmann::json> by;
  for (const auto& item : doc["databases"]) by[item["database_id"].get<std::string>()] = item;
  // app, shop and review. This must hold before the lookups below, since operator[] on the map
  // would quietly add a null entry for a missing id.
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by[app.str()]["kind"], "backup_now");
  EXPECT_EQ(by[app.str()]["status"], "claimed");
  EXPECT_EQ(by[app.str()]["state"], "stale");
  EXPECT_TRUE(by[app.str()].contains("claimed_at"));
  EXPECT_EQ(by[review.str()]["kind"], "restore_test");
  EXPECT_EQ(by[review.str()]["state"], "pending");
  // A database without a job has an empty kind and the state "none", and its time fields are left
  // out rather than sent as null.
  EXPECT_EQ(by[shop.str()]["kind"], "");
  EXPECT_EQ(by[shop.str()]["state"], "none");
  EXPECT_FALSE(by[shop.str()].contains("requested_at"));
  // Signed out: the guard's refusal, no data.
  Browser anon(routes_);
  EXPECT_NE(anon.get("/admin/databases/run-status").status, 200);
}

TEST_F(DatabasesRoutes, BulkAPIBudgetsLimitsAndScopes) {
  std::vector<UUID> six;
  for (int i = 0; i < 6; ++i) six.push_back(database("bulk" + std::to_string(i), "postgresql", "active"));
  const std::string tok = token(admin, "admin");
  Answer a = bulkAPI(tok, R"({"action": "backup_now", "ids": )" + idsJSON(six) + "}");
  ASSERT_EQ(a.status, 200) << a.body;
  auto doc = nlohmann::json::parse(a.body);
  // Of six ids one call queues four and defers the rest. Results keep the order of the request, so
  // index 4 is the first deferred one.
  EXPECT_EQ(doc["queued"], 4);
  EXPECT_EQ(doc["deferred"], 2);
  EXPECT_EQ(doc["results"][4]["status"], "deferred");
  EXPECT_EQ(doc["results"][0]["job_type"], "Backup-Now");
  // Only the four queued ids have a row; the deferred ones are not stored for later. requested_by
  // is "api:" followed by the token's prefix.
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM backup_requests WHERE tenant_id = $1 AND requested_by = 'api:pmt_db'",
                           admin.tenant),
            4);
  EXPECT_EQ(audits("bulk.databases.backup_now"), 1);
  // One entry per id, the two deferred ones included, besides the single entry for the whole
  // action.
  EXPECT_EQ(audits("bulk.databases.backup_now.item"), 6);

  std::vector<UUID> many;
  // One id over the limit of 500. The ids are random and match no database, yet the whole call is
  // refused for its size.
  for (int i = 0; i < 501; ++i) many.push_back(*UUID::random());
  Answer tooMany = bulkAPI(tok, R"({"action": "pause", "ids": )" + idsJSON(many) + "}");
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_TRUE(has(tooMany.body, "Höchstens 500 Datenbanken pro Bulk-Aktion.")) << tooMany.body;

  struct Bad {
    const char* body;
    const char* message;
  };
  const std::string ids = idsJSON({app});
  // The cases show the order of the checks. A numeric schedule_hour makes the body invalid, as it
  // must be a string. The action is trimmed but case-sensitive and judged before the ids. Ids that
  // are no UUIDs are dropped, so "x" and "" leave an empty list. The last case needs a well-formed
  // id to get as far as the hour.
  for (const Bad& c :
       {Bad{R"({"action": "set_schedule", "schedule_hour": 5, "ids": ["x"]})", "Ungültiger JSON-Body."},
        Bad{"not json", "Ungültiger JSON-Body."}, Bad{R"({"action": "Pause", "ids": ["x"]})", "Unbekannte Aktion"},
        Bad{R"({"action": " pause ", "ids": ["x", ""]})", "ids darf nicht leer sein."},
        Bad{R"({"action": "set_schedule", "schedule_hour": "24", "ids": ["7c9e6679-7425-40de-944b-e07fc1f90ae7"]})",
            "schedule_hour muss"}}) {
    Answer r = bulkAPI(tok, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(has(r.body, c.message)) << c.body << " -> " << r.body;
  }

  // A viewer's token may not pause.
  const std::string viewerToken = token(admin, "viewer");
  // The creator is an admin, so the refusal comes from the token's own role.
  EXPECT_EQ(bulkAPI(viewerToken, R"({"action": "pause", "ids": )" + ids + "}").status, 403);

  // A token acts within its creator's scopes.
  auto op = authifadapter::testing::seedUser(pool(), ctx(), "op@example.com", testing::testPasswordHash(), "operator",
                                             admin.tenant);
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(core().svc().scopes().SetUserScopes(ctx(), op->id, admin.tenant, {app}).ok());
  Answer scoped = bulkAPI(token(*op, "operator"), R"({"action": "pause", "ids": )" + idsJSON({app, shop}) + "}");
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  auto s = nlohmann::json::parse(scoped.body);
  EXPECT_EQ(s["queued"], 1);
  EXPECT_EQ(s["results"][1]["status"], "skipped");
  EXPECT_EQ(s["results"][1]["reason"], "keine Berechtigung (Scope)");
  // The result for a database out of scope withholds its name, so the caller learns nothing beyond
  // the id it sent.
  EXPECT_EQ(s["results"][1]["database_name"], "");
  EXPECT_EQ(lifecycle(app), "paused");
  EXPECT_EQ(lifecycle(shop), "active");
}

TEST_F(DatabasesRoutes, BulkFormRedirectsWithItsOutcome) {
  Browser b = page(admin);
  EXPECT_EQ(b.post("/admin/databases/actions", dbForm({{"action", "pause"}, {"database_id", app.str()}})).status, 403);
  // The list is split at commas, and neither "x" nor the blank parts are UUIDs, so nothing is left
  // to act on.
  EXPECT_EQ(b.submit("/admin/databases/actions", dbForm({{"action", "pause"}, {"database_ids", "x, ,"}})).location(),
            "/admin/databases?error=bulk_empty");
  EXPECT_EQ(b.submit("/admin/databases/actions",
                     dbForm({{"action", "set_schedule"}, {"database_ids", app.str()}, {"schedule_hour", "7.5"}}))
                .location(),
            "/admin/databases?error=bulk_schedule");
  // An unknown action is answered with a plain 400, while an empty selection or a bad hour goes
  // back to the page as a redirect.
  EXPECT_EQ(b.submit("/admin/databases/actions", dbForm({{"action", "drop"}, {"database_ids", app.str()}})).status,
            400);
  const UUID gone = database("gone", "postgresql", "tombstoned");
  // app is named in both fields and must count once. It is already active, and resuming it still
  // counts as applied; only the tombstoned database is skipped.
  Answer a = b.submit(
      "/admin/databases/actions",
      dbForm({{"action", "resume"}, {"database_ids", app.str() + "," + gone.str()}, {"database_id", app.str()}}));
  ASSERT_EQ(a.status, 303);
  const http::Values q = http::parse_query(a.location().substr(a.location().find('?') + 1));
  EXPECT_EQ(q.get("queued"), "1");  // app, once
  EXPECT_EQ(q.get("skipped"), "1");
  EXPECT_EQ(q.get("bulk_skipped"), gone.str());
  EXPECT_EQ(lifecycle(gone), "tombstoned");
  // Follows the redirect, so the query written by the action is also read back by the page and
  // turned into its banner.
  Answer shown = b.get(a.location());
  EXPECT_TRUE(has(shown.body, "Bulk-Aktion Reaktivieren: 1 angewendet")) << shown.body.substr(0, 2000);
  EXPECT_TRUE(has(shown.body, "übersprungen"));
}

}  // namespace
}  // namespace pellomar::api
