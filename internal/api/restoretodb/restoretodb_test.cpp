// Restores into a new database: the target rule, the creation checks over a
// migrated console database, the token API and the page with its form,
// behind the real guards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/api/core/core_testing.hpp"
#include "internal/api/restoretodb/restoretodb_routes.hpp"
#include "internal/authifadapter/api_token_store.hpp"
#include "internal/platform/crypto/hash.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;
using testing::Answer;
using testing::Browser;

// Checks the feature from its pure rules up to whole requests. Two table tests call the
// target-name rule and the status labels directly. The remaining tests share a fixture that seeds
// a tenant, an admin and a source database, writes backups and jobs straight into the tables, and
// sends requests through the feature's route table. They then compare the status, the text and the
// stored rows. Within a test the order matters, because jobs and backups from earlier steps decide
// what later requests are answered.
TEST(ValidateRestoreToDBTarget, TheRuleInOrder) {
  const std::string bad =
      "Zielname ist kein gültiger Datenbankname (Buchstaben, Ziffern, Unterstrich, 1–63 Zeichen, kein "
      "verify_-Präfix).";
  // The source is "sales" throughout. The rows cover the edges of the rule: 63 characters pass and
  // 64 do not, blanks count as no name, and "SALES" is refused because case does not make a name
  // different. "verify_" alone is a well-formed identifier, yet it gets the prefix's own message.
  const struct {
    std::string target;
    std::string want;  // empty: accepted
  } cases[] = {
      {"", "Zielname fehlt."},
      {"   ", "Zielname fehlt."},
      {" copy1 ", ""},
      {"_x$1", ""},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), bad},
      {"1abc", bad},
      {"a-b", bad},
      {"Verify_x", "Zielname darf nicht mit verify_ beginnen (reserviert für Wegwerf-Datenbanken)."},
      {"verify_", "Zielname darf nicht mit verify_ beginnen (reserviert für Wegwerf-Datenbanken)."},
      {"SALES", "Zielname muss sich vom Quell-Datenbanknamen unterscheiden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto e = validateRestoreToDBTarget(c.target, "sales");
    // No refusal reads as the empty text, so one comparison covers both accepted and refused
    // names.
    EXPECT_EQ(e ? e->Message : "", c.want);
    if (e) {
      EXPECT_EQ(e->Status, 400);
    }
  }
}

TEST(RestoreToDBStatusLabel, EveryStatusInBothLanguages) {
  const struct {
    const char *status, *de, *en;
  } cases[] = {
      {"pending", "wartend", "waiting"},
      {"running", "laufend", "running"},
      {"success", "erfolgreich", "successful"},
      {"failed", "fehlgeschlagen", "failed"},
      {"timed_out", "Zeitüberschreitung", "Timeout"},
      {"cancelled", "abgebrochen", "cancelled"},
      {"odd", "odd", "odd"},
  };
  // The "odd" row is a status outside the known set; its label is the status itself.
  for (const auto& c : cases) {
    EXPECT_EQ(restoreToDBStatusLabelLoc("de", c.status), c.de);
    EXPECT_EQ(restoreToDBStatusLabelLoc("en", c.status), T("en", c.de)) << c.status;
  }
}

// Runs the feature's routes over a seeded tenant with an admin and a MariaDB database named sales.
// The helpers insert backups and jobs with SQL and so skip the creation checks, which lets a test
// set up states such as a pruned backup or a finished job. Requests sent through routes_ pass the
// guards and the checks.
class RestoreToDBRequests : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so it has to be
    // tested here before its pool and core are used.
    if (HasFatalFailure()) return;
    admin = seed("admin@example.com", "admin");
    tenant = admin.tenant;
    feature_ = std::make_unique<RestoreToDBRoutes>(core(), restoretodb::Store(pool(), core().clock()));
    routes_ = routesOf({feature_->routes()});
    // Has to come after `tenant` is set, because database() falls back to that member when no
    // other tenant is given.
    sales = database("sales", "mariadb");
  }
  void TearDown() override {
    // Released in reverse order of building: the handler made from the feature's routes, then the
    // feature, then the base that supplied its pool and core.
    routes_ = nullptr;
    feature_.reset();
    CoreTest::TearDown();
  }
  UUID database(const std::string& name, const std::string& engine, const UUID* in = nullptr) {
    return seed_database({.tenant = in ? *in : tenant, .name = name, .engine = engine});
  }
  // A backup of `db` finished `minutesAgo`.
  UUID backup(const UUID& db, int minutesAgo, const std::string& status = "success", const std::string& tool = "",
              const std::string& version = "", bool pruned = false, const UUID* in = nullptr) {
    // One moment serves as start, creation and completion, so a larger minutesAgo is simply an
    // older backup. The CASE has no ELSE, so pruned_at stays NULL unless `pruned` is set.
    return value<UUID>(
        "INSERT INTO backups (tenant_id, database_id, status, started_at, created_at, completed_at, size_bytes,"
        " engine_used, engine_version, pruned_at) VALUES ($1, $2, $3, now() - make_interval(mins => $4),"
        " now() - make_interval(mins => $4), now() - make_interval(mins => $4), 0, $5, $6,"
        " CASE WHEN $7 THEN now() END) RETURNING id",
        in ? *in : tenant, db, status, minutesAgo, tool, version, pruned);
  }
  // The job belongs to sales whatever its target, and it names no backup.
  void job(const std::string& target, const std::string& status) {
    exec(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, target_name, status)"
        " VALUES ($1, $2, 'sales', $3, $4)",
        tenant, sales, target, status);
  }
  // Only the SHA-256 of the token text is handed to the store; the plain text is returned for the
  // Authorization header. The text follows from the role, so a test asks once for each role.
  // "pmt_rest" is the prefix that shows up again in the audit entry.
  std::string token(const std::string& role) {
    const std::string t = "pmt_restore_" + role;
    auto made = core().svc().apiTokens().CreateAPIToken(
        ctx(), tenant, "restore " + role, platform::crypto::sha256_hex(t), "pmt_rest", role, admin.id, std::nullopt);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return t;
  }
  Answer api(const std::string& method, const std::string& path, const std::string& body, const std::string& tok = "") {
    // A new Browser for each call keeps requests independent: the bearer token is what identifies
    // the caller.
    Browser script(routes_);
    return script.send(
        method, path, body,
        {{"Authorization", "Bearer " + (tok.empty() ? adminToken() : tok)}, {"Content-Type", "application/json"}});
  }
  Answer request(const UUID& db, const std::string& body) {
    return api("POST", "/api/v1/databases/" + db.str() + "/restore-to-db", body);
  }
  const std::string& adminToken() {
    // Created on first use and kept for the rest of the test. This write has no lock, so a test
    // with threads must call it once before starting them.
    if (adminToken_.empty()) adminToken_ = token("admin");
    return adminToken_;
  }
  int64_t jobs() { return value<int64_t>("SELECT count(*) FROM restore_to_db_jobs WHERE tenant_id = $1", tenant); }
  // With exceptions switched off, a body that is not JSON gives a discarded value instead of
  // throwing at the parse.
  static nlohmann::json envelope(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

  authifadapter::testing::SeededUser admin;
  UUID tenant, sales;
  std::unique_ptr<RestoreToDBRoutes> feature_;
  http::Handler routes_;
  std::string adminToken_;
};

// The seeded rows each serve one refusal. Until the end of the test sales has only a failed and a
// pruned backup, so a request without a backup id finds nothing to restore.
TEST_F(RestoreToDBRequests, TheCreationChecksRefuseWithTheirStatusAndText) {
  const UUID otherTenant = seed_tenant();
  const UUID foreignDB = database("foreign", "mariadb", &otherTenant);
  const UUID foreignBackup = backup(foreignDB, 5, "success", "", "", false, &otherTenant);
  const UUID shop = database("shop", "mariadb");
  const UUID shopBackup = backup(shop, 5);
  const UUID failed = backup(sales, 10, "failed");
  const UUID pruned = backup(sales, 20, "success", "", "", true);
  const UUID empty = database("empty", "mysql");
  const UUID mysqlDB = database("orders", "mysql");
  // The database and the dump tool both say MySQL; only the version line says MariaDB. The refusal
  // expected below therefore rests on the recorded version text.
  backup(mysqlDB, 5, "success", "mysqldump", "10.11.6-MariaDB-1");
  job("busy", "pending");
  job("done1", "success");
  job("again", "failed");

  // Closes the target name and opens the backup id, so that "copy" with an id appended becomes a
  // body with both fields.
  const std::string b = R"(", "backup_id": ")";
  // " busy " shows that the name is trimmed before it is compared with existing targets. A backup
  // of another tenant gets the same 404 as an unknown one, so the answer does not reveal that it
  // exists; a backup of the same tenant's other database gets a 400 that says so.
  const struct {
    const char* name;
    UUID db;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"bad target", sales, R"({"target_name": "1abc"})", 400,
       "Zielname ist kein gültiger Datenbankname (Buchstaben, Ziffern, Unterstrich, 1–63 Zeichen, kein "
       "verify_-Präfix)."},
      {"active target", sales, R"({"target_name": " busy "})", 409,
       "Für diesen Zielnamen existiert bereits ein ausstehender oder laufender Job."},
      {"restored target", sales, R"({"target_name": "done1"})", 409,
       "Ziel-Datenbank existiert bereits — für diesen Zielnamen wurde bereits erfolgreich wiederhergestellt."},
      {"no backup", empty, R"({"target_name": "copy"})", 409,
       "Kein erfolgreiches Backup für diese Datenbank vorhanden — zuerst ein Backup anlegen."},
      {"only a failed and a pruned backup", sales, R"({"target_name": "copy"})", 409,
       "Kein erfolgreiches Backup für diese Datenbank vorhanden — zuerst ein Backup anlegen."},
      {"unknown backup", sales, R"({"target_name": "copy)" + b + UUID().str() + R"("})", 404,
       "Angegebene Backup-ID nicht gefunden."},
      {"another tenant's backup", sales, R"({"target_name": "copy)" + b + foreignBackup.str() + R"("})", 404,
       "Angegebene Backup-ID nicht gefunden."},
      {"another database's backup", sales, R"({"target_name": "copy)" + b + shopBackup.str() + R"("})", 400,
       "Backup gehört nicht zur angegebenen Datenbank."},
      {"failed backup", sales, R"({"target_name": "copy)" + b + failed.str() + R"("})", 400,
       "Backup ist nicht erfolgreich (Status: failed)."},
      {"pruned backup", sales, R"({"target_name": "copy)" + b + pruned.str() + R"("})", 409,
       "Backup wurde bereits entfernt (Retention-Prune) und kann nicht wiederhergestellt werden."},
      {"malformed backup id", sales, R"({"target_name": "copy", "backup_id": "x"})", 400, "Ungültige Backup-ID."},
      {"a MariaDB dump into MySQL", mysqlDB, R"({"target_name": "copy"})", 409,
       "Restore nicht möglich: MariaDB-Backup kann nicht in MySQL wiederhergestellt werden: MariaDB-spezifische "
       "Kollationen (z. B. utf8mb3_uca1400_ai_ci) und Storage-Engines (Aria) sind MySQL unbekannt (gemessen: "
       "ERROR 1273 Unknown collation)."},
      {"body of another shape", sales, R"(["copy"])", 400, "Ungültiger Request-Body."},
      {"target of another type", sales, R"({"target_name": 7})", 400, "Ungültiger Request-Body."},
      {"unknown database", UUID(), R"({"target_name": "copy"})", 404, "Datenbank nicht gefunden."},
      {"another tenant's database", foreignDB, R"({"target_name": "copy"})", 404, "Datenbank nicht gefunden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = request(c.db, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto e = envelope(a);
    EXPECT_EQ(e["error"]["message"], c.message) << a.body;
    // The code in the envelope has to follow from the HTTP status, so the table carries no column
    // for it.
    EXPECT_EQ(e["error"]["code"], apiErrorCode(c.status));
  }
  EXPECT_EQ(api("POST", "/api/v1/databases/not-a-uuid/restore-to-db", "{}").status, 400);
  EXPECT_EQ(request(sales, std::string(2 << 20, ' ') + "{}").status, 400) << "over the body limit";
  // The three are the jobs seeded above: busy, done1 and again.
  EXPECT_EQ(jobs(), 3) << "a refusal stores nothing";

  // A name that differs in case passes the active check; a failed job's
  // target is free again.
  backup(sales, 1);
  for (const char* target : {"Busy", "again"}) {
    SCOPED_TRACE(target);
    // Acceptance also depends on the successful backup added just before the loop; without it both
    // names would be refused with 409 for want of a backup.
    const Answer ok = request(sales, std::string(R"({"target_name": ")") + target + "\"}");
    ASSERT_EQ(ok.status, 202) << ok.body;
  }
}

// The versions come from what agents record: the dump tool's version line or
// the native engine's text. The receiving server's is that of the newest
// backup, here one made after the server was moved back to 5.7.
TEST_F(RestoreToDBRequests, TheVersionRulesReadTheRecordedVersionLines) {
  const std::string mysql80 = "mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)";
  // The line holds two versions. 10.13 is the tool's own and 5.7.44, after "Distrib", is the one
  // that counts, as the expected text "Ziel 5.7.44" shows.
  const std::string mysql57 = "mysqldump  Ver 10.13 Distrib 5.7.44, for Linux (x86_64)";
  const std::string downgrade =
      "Restore nicht möglich: MySQL-Downgrade (Quelle 8.0.36 -> Ziel 5.7.44) wird nicht unterstützt: "
      "utf8mb4_0900_ai_ci (8.0-Default) existiert in 5.7 nicht (gemessen: ERROR 1273 Unknown collation "
      "'utf8mb4_0900_ai_ci').";
  // `chosen` is the version line of the backup to restore, `newest` that of the receiving server.
  // The native engine's line also carries a module version, 1.4.0, which must not be taken for the
  // database's 8.0.36. In the bare form the suffix of "5.7.44-log" is dropped.
  const struct {
    const char* name;
    std::string tool, chosen, newestTool, newest;
    int status;
    std::string message;
  } cases[] = {
      {"mysqldump 8.0 into 5.7", "mysqldump", mysql80, "mysqldump", mysql57, 409, downgrade},
      {"native engine 8.0 into 5.7", "native-library",
       "pellomar-nativeengine module=pellomar@1.4.0 MySQL Native Engine db=8.0.36", "mysqldump", mysql57, 409,
       downgrade},
      {"bare versions", "mysqldump", "8.0.36", "mysqldump", "5.7.44-log", 409, downgrade},
      {"5.7 into 8.0 only warns", "mysqldump", mysql57, "mysqldump", mysql80, 202, ""},
  };
  // Numbers the databases and targets, orders1 with copy1 and so on, so that no case meets the job
  // of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID db = database("orders" + std::to_string(++n), "mysql");
    // The source is two hours old and the next backup five minutes, so the second one speaks for
    // the server. The request has to name the older backup: left to choose, the creation would
    // take the newest and compare it with itself.
    const UUID chosen = backup(db, 120, "success", c.tool, c.chosen);
    backup(db, 5, "success", c.newestTool, c.newest);
    const Answer a =
        request(db, R"({"target_name": "copy)" + std::to_string(n) + R"(", "backup_id": ")" + chosen.str() + R"("})");
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty message marks the accepted case, whose answer has no error to read.
    if (!c.message.empty()) {
      EXPECT_EQ(envelope(a)["error"]["message"], c.message) << a.body;
    }
  }
}

// Of the backups aged 60, 5 and 1 minutes the last is pruned, so the one of 5 minutes must be
// chosen. Choosing by age alone would pick the pruned one.
TEST_F(RestoreToDBRequests, AnAPIRequestQueuesTheNewestBackupAndIsAudited) {
  backup(sales, 60, "success", "mariadb-dump", "10.11.6-MariaDB");
  const UUID newest = backup(sales, 5, "success", "mariadb-dump", "10.11.6-MariaDB");
  backup(sales, 1, "success", "", "", true);
  // The padded name must be stored trimmed, and an unknown key in the body must not cause a
  // refusal.
  const Answer a = request(sales, R"({"target_name": " sales_copy ", "ignored": true})");
  ASSERT_EQ(a.status, 202) << a.body;
  const auto body = envelope(a);
  EXPECT_EQ(body["status"], "pending");
  EXPECT_EQ(body["target_name"], "sales_copy");
  EXPECT_EQ(body["engine"], "mariadb");
  EXPECT_EQ(body["message"], "restore-to-db job created. The pellomar agent will claim and execute the restore.");
  const std::string id = body["job_id"];
  // The chosen backup is read from the stored row, since that is what the job will restore.
  EXPECT_EQ(value<UUID>("SELECT backup_id FROM restore_to_db_jobs WHERE id = $1::uuid", id), newest);
  const auto details = nlohmann::json::parse(value<std::string>(
      "SELECT details::text FROM audit_log WHERE tenant_id = $1 AND action = 'restore_to_db.created'", tenant));
  EXPECT_EQ(details["job_id"], id);
  // The entry names the token by its prefix, and its actor is the user the token was created for,
  // here the admin.
  EXPECT_EQ(details["via"], "api:pmt_rest");
  EXPECT_EQ(
      value<UUID>("SELECT actor FROM audit_log WHERE action = 'restore_to_db.created' AND tenant_id = $1", tenant),
      admin.id);

  const Answer list = api("GET", "/api/v1/restore-to-db/jobs", "");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto jobsJSON = envelope(list);
  ASSERT_TRUE(jobsJSON.is_array());
  ASSERT_EQ(jobsJSON.size(), 1u);
  EXPECT_EQ(jobsJSON[0]["id"], id);
  EXPECT_EQ(jobsJSON[0]["backup_id"], newest.str());
  // A pending job has no counts yet; the key is left out of the JSON instead of being null.
  EXPECT_FALSE(jobsJSON[0].contains("table_count"));

  // A valid token is not enough: the viewer role is refused both for creating a job and for
  // reading the list.
  const std::string viewer = token("viewer");
  EXPECT_EQ(
      api("POST", "/api/v1/databases/" + sales.str() + "/restore-to-db", R"({"target_name": "x"})", viewer).status,
      403);
  EXPECT_EQ(api("GET", "/api/v1/restore-to-db/jobs", "", viewer).status, 403);
}

// A scoped member's list and a database's page hold that database's newest
// jobs however many newer ones other databases have.
TEST_F(RestoreToDBRequests, ListsHoldTheirDatabasesJobsBehindNewerOnesOfOthers) {
  const UUID orders = database("orders", "mariadb");
  // The only sales job is a day old, so it sorts behind all the jobs inserted next.
  exec(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, target_name, status, created_at)"
      " VALUES ($1, $2, 'sales', 'sales_then', 'success', now() - interval '1 day')",
      tenant, sales);
  // Sixty jobs aged 1 to 60 minutes are more than the API's 20 and the page's 5. If the limit were
  // applied before the filter by database, both lists would come out without the sales job.
  exec(
      "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, target_name, status, created_at)"
      " SELECT $1, $2, 'orders', 'orders_' || n, 'success', now() - make_interval(mins => n)"
      " FROM generate_series(1, 60) n",
      tenant, orders);
  const auto scoped = seed_user({.tenant = tenant, .email = "scoped@example.com", .role = "operator"});
  // Narrows the operator to the sales database. The token created below belongs to this user, so
  // its requests carry the same restriction.
  exec(
      "INSERT INTO membership_scopes (membership_user_id, tenant_id, scope_type, scope_id)"
      " VALUES ($1, $2, 'database', $3)",
      scoped.id, tenant, sales);
  const std::string tok = "pmt_restore_scoped";
  ASSERT_TRUE(core()
                  .svc()
                  .apiTokens()
                  .CreateAPIToken(ctx(), tenant, "scoped", platform::crypto::sha256_hex(tok), "pmt_rest", "operator",
                                  scoped.id, std::nullopt)
                  .ok());
  const Answer list = api("GET", "/api/v1/restore-to-db/jobs", "", tok);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto listed = envelope(list);
  ASSERT_EQ(listed.size(), 1u) << list.body;
  EXPECT_EQ(listed[0]["target_name"], "sales_then");
  EXPECT_EQ(envelope(api("GET", "/api/v1/restore-to-db/jobs", "")).size(), 20u);  // the admin's: the newest 20

  Browser b = signedIn(routes_, admin);
  const Answer page = b.get("/admin/databases/" + sales.str() + "/restore-to-db");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("sales_then"), std::string::npos);
  // The admin may see both databases, so here it is the page's own filter, not a scope, that keeps
  // the other targets out.
  EXPECT_EQ(page.body.find("orders_"), std::string::npos);
}

TEST_F(RestoreToDBRequests, TwoRequestsForOneTargetAtOnceStoreOneJob) {
  backup(sales, 5);
  // Fills the cached token before the threads start. Otherwise both could find it empty and write
  // the member at once.
  adminToken();
  // Each round uses a new target, race0 to race4, because the job stored in one round would make
  // both requests of the next fail.
  for (int round = 0; round < 5; ++round) {
    const std::string body = R"({"target_name": "race)" + std::to_string(round) + "\"}";
    Answer a, b;
    std::thread ta([&] { a = request(sales, body); });
    std::thread tb([&] { b = request(sales, body); });
    // The threads write `a` and `b` through references, so both must be joined before the answers
    // are read.
    ta.join();
    tb.join();
    // Which request wins is left open; the sums only demand one 202 and one 409.
    EXPECT_EQ((a.status == 202) + (b.status == 202), 1) << a.body << b.body;
    EXPECT_EQ((a.status == 409) + (b.status == 409), 1) << a.body << b.body;
    const Answer& refused = a.status == 409 ? a : b;
    // The loser gets the same text whether the check saw the other job or the unique index refused
    // the insert.
    EXPECT_EQ(envelope(refused)["error"]["message"],
              "Für diesen Zielnamen existiert bereits ein ausstehender oder laufender Job.");
  }
  // Five rounds with one winner each.
  EXPECT_EQ(jobs(), 5);
}

// One browser session walks through the page, the refusals and a successful submit, and a viewer's
// session follows. The seeded older_copy serves twice: as a row among the recent restores and
// later as a target that is already taken.
TEST_F(RestoreToDBRequests, ThePageAndItsFormInBothLanguages) {
  backup(sales, 5);
  job("older_copy", "success");
  exec("UPDATE restore_to_db_jobs SET table_count = 3, total_rows = 0 WHERE target_name = 'older_copy'");
  const std::string page = "/admin/databases/" + sales.str() + "/restore-to-db";
  Browser a = signedIn(routes_, admin);
  const Answer de = a.get(page);
  ASSERT_EQ(de.status, 200) << de.body;
  for (const char* text : {"In neue Datenbank wiederherstellen", "sales (MariaDB)", "older_copy", "erfolgreich",
                           "name=\"confirm_target_name\"", "Zurück zu Datenbanken",
                           "Wiederhergestellt wird das neueste erfolgreiche Backup dieser Datenbank"}) {
    EXPECT_NE(de.body.find(text), std::string::npos) << text;
  }
  // Restores into a new database need no agent flag: the page names none.
  EXPECT_EQ(de.body.find("pitr-restore"), std::string::npos);
  EXPECT_EQ(de.body.find("PELLOMAR_PITR_RESTORE"), std::string::npos);
  const Answer en = a.get(page + "?lang=en");
  for (const char* text : {"Restore into a new database", "Recent restores", "successful", "Back to databases"}) {
    EXPECT_NE(en.body.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(a.get("/admin/databases/" + UUID().str() + "/restore-to-db").status, 404);
  EXPECT_EQ(a.get("/admin/databases/x/restore-to-db").status, 400);
  a.get(page);
  // Taken before the submits with a malformed and an unknown database id, to show that neither
  // stores a job even though both names match.
  const int64_t queued = jobs();
  http::Values named;
  named.add("target_name", "copy_x");
  named.add("confirm_target_name", "copy_x");
  EXPECT_EQ(a.submit("/admin/databases/x/restore-to-db", named).status, 400);
  EXPECT_EQ(a.submit("/admin/databases/" + UUID().str() + "/restore-to-db", named).status, 404);
  EXPECT_EQ(jobs(), queued);

  // The submit below names no language, so the German text expected from it depends on the
  // language chosen by this request. The later "?lang=en" does the same for the English refusal.
  a.get(page + "?lang=de");
  http::Values mismatch;
  mismatch.add("target_name", "copy1");
  // Differs from the target in one letter's case, which is enough to fail the confirmation.
  mismatch.add("confirm_target_name", "Copy1");
  const Answer refused = a.submit(page, mismatch);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("Bestätigung fehlt oder weicht ab — bitte den Zielnamen zweimal exakt eingeben."),
            std::string::npos)
      << refused.body;
  // The error page has to link back to the form of the same database.
  EXPECT_NE(refused.body.find("href=\"" + page + "\""), std::string::npos);
  http::Values taken;
  taken.add("target_name", "older_copy");
  // The trailing space is trimmed, so the confirmation passes and the request gets as far as the
  // uniqueness check. The successful older_copy job makes that a 409.
  taken.add("confirm_target_name", "older_copy ");
  a.get(page + "?lang=en");
  const Answer conflict = a.submit(page, taken);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find("Target database already exists"), std::string::npos) << conflict.body;

  // The two fields are padded on different sides and agree only after trimming.
  http::Values ok;
  ok.add("target_name", " copy1");
  ok.add("confirm_target_name", "copy1 ");
  a.get(page + "?lang=de");
  const Answer done = a.submit(page, ok);
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location(), "/admin/jobs?triggered=restore_to_db");
  // Exactly one entry: the refused submits before this one must not have written any.
  EXPECT_EQ(
      value<int64_t>("SELECT count(*) FROM audit_log WHERE action = 'restore_to_db.created' AND actor = $1", admin.id),
      1);

  const auto viewer = seed_user({.tenant = tenant, .email = "viewer@example.com", .role = "viewer"});
  Browser v = signedIn(routes_, viewer);
  // A viewer may open the page but gets no form; the text names the missing permission instead.
  const Answer seen = v.get(page);
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body.find("name=\"confirm_target_name\""), std::string::npos);
  EXPECT_NE(seen.body.find("jobs.trigger"), std::string::npos);
  // The values are the ones accepted above, and copy1 now has a job, so reaching the creation
  // checks would give 409. The 403 shows that the role is refused before them, whether or not the
  // page offered a form.
  EXPECT_EQ(v.submit(page, ok).status, 403);
}

}  // namespace
}  // namespace pellomar::api
