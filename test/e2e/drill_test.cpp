// Drills and restores into a new database from end to end: a real agent
// daemon backs up real databases through the real console, then claims a
// drill asked for on the form and approved by a second administrator, a
// drill queued as the scheduler queues it, and restores of PostgreSQL and
// MariaDB into new databases asked for on the form and through the token
// API, at its next heartbeat and restore poll; the console records what it
// reports, and their proofs, under the logo saved on the branding page, are
// read back with the PDF tools an auditor would use. A table-level restore
// is offered once the agent has asked for such jobs, and an overwrite runs
// after a second administrator's approval.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/report/report_testing.hpp"
#include "internal/api/shell/branding_testing.hpp"
#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/text/utf8.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class DrillRoad : public AgentFixture {
 protected:
  // The proof of job `id` as the jobs page links it, checked by qpdf.
  std::string proof(const std::string& id, const std::string& type) {
    auto r = admin_->get("/admin/jobs/" + id + "/proof.pdf?type=" + type);
    if (!r.ok()) return "";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->headers.get("Content-Type"), "application/pdf");
    return r->body;
  }
  std::string completionHash(const std::string& action, const std::string& key, const std::string& id) {
    return value("SELECT entry_hash FROM audit_log WHERE action = '" + action + "' AND details->>'" + key +
                     "' = $1 ORDER BY id DESC LIMIT 1",
                 id);
  }
  static bool shows(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  // The daemon of this road: `include` backed up at once and then every
  // `interval`, drills and restores polled every second.
  AgentOptions daemon(const std::string& include, const std::string& interval) {
    AgentOptions o = options("e2e-drill-1");
    o.env["PELLOMAR_DISCOVERY_INCLUDE"] = include;
    o.env["PELLOMAR_BACKUP_SPLAY"] = "0";
    o.env["PELLOMAR_BACKUP_INTERVAL"] = interval;
    o.env["PELLOMAR_RESTORE_POLL_INTERVAL"] = "1s";
    return o;
  }
  static constexpr const char* kPassword = "Zweite-Pruefung-2026";
  // While this role exists, restores of drillbig wait at their index build.
  static constexpr const char* kHoldRole = "pellomar_e2e_drill_hold";
  void TearDown() override {
    (void)CustomerDatabases::hold_restores(kHoldRole, false);
    AgentFixture::TearDown();
  }
};

TEST_F(DrillRoad, DrillsAndARestoreRunOnTheDaemonAndProveIt) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("drillapp").ok());
  ASSERT_TRUE(dbs.postgres("drillsales").ok());
  // Registered for the clean-up; the agent creates it.
  ASSERT_TRUE(dbs.postgres("drillsales_copy").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "DROP DATABASE drillsales_copy").ok());
  const char* seed =
      "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 5);"
      "CREATE TABLE tags (id int); INSERT INTO tags SELECT generate_series(1, 7)";
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillapp", seed).ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillsales", seed).ok());
  ASSERT_TRUE(dbs.mariadb_database("drillshop").ok());
  ASSERT_TRUE(dbs.mariadb_database("drillshop_copy").ok());
  ASSERT_TRUE(CustomerDatabases::mariadb_in("", "DROP DATABASE drillshop_copy").ok());
  ASSERT_TRUE(CustomerDatabases::mariadb_in("drillshop",
                                            "CREATE TABLE products (id int PRIMARY KEY); "
                                            "INSERT INTO products SELECT seq FROM seq_1_to_11")
                  .ok());

  AgentProcess* a = start(daemon("drillapp,drillsales,drillshop", "1h"));
  ASSERT_NE(a, nullptr);
  const std::string agent = agent_id("e2e-drill-1");
  ASSERT_EQ(wait_value("SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
                       "WHERE d.agent_id = $1 AND b.status::text = 'success'",
                       agent, "3"),
            "3");
  const auto backupOf = [&](const std::string& db) {
    return value(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
        "AND d.name = '" +
            db + "' AND b.status::text = 'success'",
        agent);
  };

  // The logo of the proofs: a grey JPEG saved on the branding page.
  ASSERT_TRUE(admin_->get("/admin/branding").ok());
  auto saved = admin_->post_body(
      "/admin/branding",
      api::testing::multipartBody({{"csrf", admin_->csrf()}, {"org_name", "Drill GmbH"}},
                                  {{"logo", "logo.jpg", "image/jpeg", api::testing::solidJPEG(40, 20, {0x80})}}),
      api::testing::multipartContentType());
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->headers.get("Location"), "/admin/branding?success=1") << saved->body;

  // The drill of drillapp is asked for on the database list and waits for
  // a second administrator.
  ASSERT_EQ(submit("/admin/users", "/admin/users/create",
                   {{"email", "pruefer@e2e.test"},
                    {"display_name", "Petra Prüfer"},
                    {"password", kPassword},
                    {"role", "admin"}}),
            "/admin/users?created=1");
  std::string totp;
  auto approver = inst_->sign_in_as("pruefer@e2e.test", kPassword, totp);
  ASSERT_TRUE(approver.ok()) << approver.error().message();
  const std::string appID = value("SELECT id::text FROM databases WHERE name = $1", "drillapp");
  ASSERT_EQ(submit("/admin/databases", "/admin/jobs/trigger", {{"kind", "drill"}, {"database_id", appID}}),
            "/admin/approval?result=requested");
  const std::string request =
      value("SELECT id::text FROM approval_requests WHERE resource_id = $1 ORDER BY created_at DESC LIMIT 1", appID);
  const std::string requester = value(
      "SELECT COALESCE(NULLIF(u.display_name, ''), u.email) FROM approval_requests a JOIN users u "
      "ON u.id = a.requester_id WHERE a.id = $1::uuid",
      request);
  ASSERT_FALSE(requester.empty());
  EXPECT_EQ(value("SELECT count(*)::text FROM drill_runs WHERE database_name = $1", "drillapp"), "0");
  ASSERT_EQ(test::submit_form(*approver, "/admin/approval", "/admin/approval/decide",
                              {{"request_id", request}, {"decision", "approved"}, {"reason", "Quartalsdrill"}}),
            "/admin/approval?result=approved");
  const std::string drill = value("SELECT drill_id::text FROM drill_runs WHERE database_name = $1", "drillapp");
  ASSERT_FALSE(drill.empty());
  // Queued as the scheduler queues one: no approval behind it.
  const std::string scheduled = value(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status) "
      "VALUES (gen_random_uuid(), $1::uuid, 'drillsales', '" +
          backupOf("drillsales") +
          "'::uuid, 'queued') "
          "RETURNING drill_id::text",
      tenant_);
  ASSERT_FALSE(scheduled.empty());
  const auto restore = [&](const std::string& target, const std::string& from = "drillsales") {
    return value(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_id, database_name, engine, target_name, backup_id) "
        "SELECT d.tenant_id, d.id, d.name, d.engine::text, '" +
            target + "', '" + backupOf(from) + "'::uuid FROM databases d WHERE d.tenant_id = $1::uuid AND d.name = '" +
            from + "' RETURNING id::text",
        tenant_);
  };
  // drillsales is restored as the form asks for it, target typed twice; a
  // second request for the same target is refused while the first waits.
  const std::string salesID = value("SELECT id::text FROM databases WHERE name = $1", "drillsales");
  const std::string restorePage = "/admin/databases/" + salesID + "/restore-to-db";
  const std::vector<std::pair<std::string, std::string>> copyForm = {{"target_name", "drillsales_copy"},
                                                                     {"confirm_target_name", "drillsales_copy"}};
  ASSERT_EQ(submit(restorePage, restorePage, copyForm), "/admin/jobs?triggered=restore_to_db");
  const std::string job = value("SELECT id::text FROM restore_to_db_jobs WHERE target_name = $1", "drillsales_copy");
  ASSERT_FALSE(job.empty());
  const std::string twice = submit(restorePage, restorePage, copyForm);
  EXPECT_EQ(twice.substr(0, 4), "409 ") << twice;
  EXPECT_TRUE(shows(twice, "Für diesen Zielnamen existiert bereits ein ausstehender oder laufender Job.")) << twice;

  // drillshop through the token API, as a script asks for it.
  const std::string tok = operatorToken("recoverability");
  const auto api = [&](const std::string& method, const std::string& url, const std::string& body) {
    return call(tok, method, url, body);
  };
  const std::string shopID = value("SELECT id::text FROM databases WHERE name = $1", "drillshop");
  const std::string shopRestore = "/api/v1/databases/" + shopID + "/restore-to-db";
  const std::string queued = api("POST", shopRestore, R"({"target_name":"drillshop_copy"})");
  ASSERT_EQ(queued.substr(0, 4), "202 ") << queued;
  const std::string shopJob = value("SELECT id::text FROM restore_to_db_jobs WHERE target_name = $1", "drillshop_copy");
  ASSERT_FALSE(shopJob.empty());
  EXPECT_TRUE(shows(queued, "\"job_id\":\"" + shopJob + "\"")) << queued;
  const std::string listed = api("GET", "/api/v1/restore-to-db/jobs", "");
  EXPECT_EQ(listed.substr(0, 4), "200 ") << listed;
  EXPECT_TRUE(shows(listed, "\"target_name\":\"drillshop_copy\"")) << listed;
  // Another tenant's backup answers like one that does not exist.
  const std::string foreign = value(
      "WITH t AS (INSERT INTO tenants (email, password_hash, name, api_key_hash) VALUES ('drill-other@e2e.test', "
      "'x', 'other', encode(gen_random_bytes(32), 'hex')) RETURNING id), "
      "d AS (INSERT INTO databases (tenant_id, name, engine) SELECT id, 'drillshop', 'mariadb' FROM t "
      "RETURNING id, tenant_id) "
      "INSERT INTO backups (database_id, tenant_id, status, size_bytes, started_at, completed_at) "
      "SELECT id, tenant_id, 'success', 1024, now(), now() FROM d WHERE $1 <> '' RETURNING id::text",
      "x");
  ASSERT_FALSE(foreign.empty());
  const std::string hidden =
      api("POST", shopRestore, R"({"target_name":"drillshop_other","backup_id":")" + foreign + R"("})");
  EXPECT_EQ(hidden.substr(0, 4), "404 ") << hidden;
  EXPECT_TRUE(shows(hidden, "Angegebene Backup-ID nicht gefunden.")) << hidden;

  for (const std::string& d : {drill, scheduled}) {
    EXPECT_EQ(wait_value("SELECT concat_ws('|', status, success, rto_ms > 0, rows_asserted, row_count_ok, "
                         "cleanup_status, claimed_by = '" +
                             agent +
                             "') FROM drill_runs WHERE drill_id::text = $1 "
                             "AND status IN ('success', 'failed')",
                         d, "success|t|t|12|t|removed|t"),
              "success|t|t|12|t|removed|t")
        << a->log();
  }
  EXPECT_EQ(value("SELECT (throughput_bytes_per_sec > 0)::text FROM drill_runs WHERE drill_id::text = $1", drill),
            "true")
      << "the approved drill's throughput";
  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, table_count, total_rows, claimed_by = '" + agent +
                           "') FROM restore_to_db_jobs WHERE id::text = $1 AND status <> 'running'",
                       job, "success|2|12|t"),
            "success|2|12|t")
      << a->log();
  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, table_count, total_rows) FROM restore_to_db_jobs "
                       "WHERE id::text = $1 AND status <> 'running'",
                       shopJob, "success|1|11"),
            "success|1|11")
      << a->log();
  EXPECT_EQ(CustomerDatabases::mariadb_in("drillshop_copy", "SELECT count(*) FROM products").value_or("?"), "11\n");
  auto copied = CustomerDatabases::postgres_value(
      "drillsales_copy", "SELECT (SELECT count(*) FROM items) || '|' || (SELECT count(*) FROM tags)");
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(*copied, "5|7");
  EXPECT_EQ(value("SELECT count(*)::text FROM audit_log WHERE tenant_id = $1::uuid AND action IN "
                  "('restore_drill_completed', 'restore_to_db.completed')",
                  tenant_),
            "4");
  for (const std::string& j : {job, shopJob}) {
    EXPECT_EQ(value("SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE action LIKE 'restore_to_db.%' "
                    "AND details->>'job_id' = $1",
                    j),
              "restore_to_db.created,restore_to_db.completed");
  }

  // The approved drill's proof names both administrators and the chain
  // entry of its completion, under the grey logo.
  {
    const api::testing::pdfFile doc(proof(drill, "drill"));
    const auto check = doc.check();
    EXPECT_TRUE(check.ok) << check.out;
    const std::string text = doc.text();
    for (const std::string& want :
         {std::string("Restore-Drill-Nachweis"), std::string("verified"), std::string("drillapp"), requester,
          std::string("Petra Prüfer"), std::string("Chain-Hash (E33)")}) {
      EXPECT_TRUE(shows(text, want)) << want << " in:\n" << text;
    }
    const std::string hash = completionHash("restore_drill_completed", "drill_id", drill);
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_TRUE(shows(text.substr(text.find("Chain-Hash (E33)")), hash)) << text;
    const auto images = api::testing::runTool({"pdfimages", "-list", doc.path()});
    EXPECT_TRUE(images.ok) << images.out;
    EXPECT_TRUE(shows(images.out, " gray ")) << images.out;
  }
  {
    const api::testing::pdfFile doc(proof(scheduled, "drill"));
    EXPECT_TRUE(shows(doc.text(), "ohne Freigabe (Zeitplan oder API)")) << doc.text();
  }
  {
    const api::testing::pdfFile doc(proof(job, "restore-to-db"));
    const auto check = doc.check();
    EXPECT_TRUE(check.ok) << check.out;
    const std::string text = doc.text();
    for (const char* want : {"Restore-Nachweis", "drillsales_copy", "Tabellen", "Zeilen"}) {
      EXPECT_TRUE(shows(text, want)) << want << " in:\n" << text;
    }
    const std::string hash = completionHash("restore_to_db.completed", "job_id", job);
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_TRUE(shows(text, hash)) << text;
  }

  // The completed drill is the RTO evidence of its database: with an RPO of
  // 1 hour saved on the page both dimensions are met, while a database
  // without a drill is unchecked, and one whose newest backup is a day and
  // more old misses its RPO.
  const auto pageRow = [&](const std::string& name) {
    auto page = admin_->get("/admin/compliance");
    EXPECT_TRUE(page.ok() && page->status == 200);
    const std::string body = page.ok() ? page->body : "";
    const size_t at = body.find("<strong>" + name + "</strong>");
    return at == std::string::npos ? std::string() : body.substr(at, body.find("</tr>", at) - at);
  };
  EXPECT_EQ(submit("/admin/compliance?edit=" + appID, "/admin/compliance/targets/save",
                   {{"database_id", appID}, {"rpo_hours", "1"}, {"rto_minutes", "60"}}),
            "/admin/compliance?success=saved");
  std::string row = pageRow("drillapp");
  EXPECT_NE(row.find("RTO: Erfüllt"), std::string::npos) << row;
  EXPECT_NE(row.find("RPO: Erfüllt"), std::string::npos) << row;
  EXPECT_NE(pageRow("drillshop").find("RTO: Ungeprüft"), std::string::npos);
  ASSERT_TRUE(inst_->db()
                  .exec_params(
                      ctx(), "UPDATE backups SET completed_at = completed_at - interval '30 hours' WHERE id = $1::uuid",
                      backupOf("drillsales"))
                  .ok());
  row = pageRow("drillsales");
  EXPECT_NE(row.find("RPO: Verletzt"), std::string::npos) << row;
  EXPECT_NE(row.find("RPO 30,"), std::string::npos) << row;

  platform::http::ClientRequest req;
  req.url = "/api/v1/recoverability";
  req.headers.set("Authorization", "Bearer " + tok);
  auto rec = inst_->console().send(std::move(req));
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  EXPECT_EQ(rec->status, 200) << rec->body;
  const size_t at = rec->body.find("\"database_name\":\"drillapp\"");
  ASSERT_NE(at, std::string::npos) << rec->body;
  const std::string entry = rec->body.substr(at, rec->body.find("\"is_verified\"", at) + 19 - at);
  EXPECT_NE(entry.find("\"drill\":{\"drill_id\":\"" + drill + "\""), std::string::npos) << entry;
  EXPECT_NE(entry.find("\"is_verified\":true"), std::string::npos) << entry;

  // The automatic-drill setting from the recoverability page is in the
  // script's report with its interval. It is switched off again at once:
  // the scheduler would otherwise start a drill of its own in this road.
  const auto autoDrill = [&](const char* state) {
    return submit("/admin/recoverability", "/admin/databases/auto-drill",
                  {{"database_id", appID}, {"auto_drill", state}, {"interval_days", "14"}});
  };
  ASSERT_EQ(autoDrill("on"), "/admin/recoverability?success=auto_drill");
  const std::string report = api("GET", "/api/v1/recoverability", "");
  ASSERT_EQ(autoDrill("off"), "/admin/recoverability?success=auto_drill");
  const size_t appAt = report.find("\"database_name\":\"drillapp\"");
  ASSERT_NE(appAt, std::string::npos) << report;
  const std::string appEntry = report.substr(appAt, report.find("\"is_verified\"", appAt) - appAt);
  EXPECT_NE(appEntry.find("\"auto_drill\":{\"enabled\":true,\"interval_days\":14"), std::string::npos) << appEntry;

  // The compliance PDF, read back as an auditor would, names the report and
  // every database of the page.
  {
    auto pdf = admin_->get("/admin/compliance/export.pdf");
    ASSERT_TRUE(pdf.ok()) << pdf.error().message();
    EXPECT_EQ(pdf->status, 200);
    EXPECT_EQ(pdf->headers.get("Content-Type"), "application/pdf");
    const api::testing::pdfFile doc(pdf->body);
    const auto check = doc.check();
    EXPECT_TRUE(check.ok) << check.out;
    const std::string text = doc.text();
    for (const char* want : {"Compliance-Report", "drillapp", "drillsales", "drillshop"}) {
      EXPECT_TRUE(shows(text, want)) << want << " in:\n" << text;
    }
  }

  // A target that exists on the server fails the job and stays as it was.
  // (A restored target is never queued twice: the console holds each
  // successful target name once.)
  ASSERT_TRUE(CustomerDatabases::postgres_exec("drillapp", "INSERT INTO tags VALUES (100)").ok());
  const std::string again = restore("drillapp");
  EXPECT_EQ(wait_value("SELECT concat_ws('|', status, error_message) FROM restore_to_db_jobs WHERE id::text = $1 "
                       "AND status <> 'running'",
                       again, "failed|target database \"drillapp\" already exists"),
            "failed|target database \"drillapp\" already exists");
  auto kept = CustomerDatabases::postgres_value("drillapp", "SELECT count(*)::text FROM tags");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "8");

  // Table-level restores: offered only once an agent of the tenant asks
  // for them; an overwrite waits for the second administrator, whose
  // approval queues the job, and the asking agent carries it out.
  const std::string unavailable =
      "Tabellen-PITR ist noch nicht verfügbar: kein Agent dieses Mandanten führt Tabellen-Wiederherstellungen aus.";
  const std::string pitrPage = "/admin/databases/" + appID + "/table-pitr";
  auto before = admin_->get(pitrPage);
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(shows(before->body, unavailable)) << before->body;
  const std::vector<std::string> keyFiles = a->agent_key_files();
  ASSERT_EQ(keyFiles.size(), 1u);
  auto keyText = platform::fs::read_file(keyFiles.front(), 4096);
  ASSERT_TRUE(keyText.ok()) << keyText.error().message();
  const std::string agentKey(platform::text::trim_space(*keyText));
  const auto asAgent = [&](const std::string& url, const std::string& body) {
    platform::http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-API-Key", key_);
    req.headers.set("X-Agent-Key", agentKey);
    auto res = inst_->console().send(std::move(req));
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? std::to_string(res->status) + " " + res->body : std::string("error");
  };
  EXPECT_EQ(asAgent("/api/v1/agent/table-pitr/claim", "{}"), "204 ");
  auto after = admin_->get(pitrPage);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(shows(after->body, unavailable)) << after->body;
  EXPECT_TRUE(shows(after->body, "name=\"target_time\"")) << after->body;
  const std::string moment = value(
      "SELECT to_char((now() - interval '1 minute') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
      "WHERE $1 <> ''",
      "x");
  ASSERT_EQ(submit(pitrPage, pitrPage,
                   {{"target_time", moment}, {"tables", "tags"}, {"destination", "new_table"}, {"overwrite", "on"}}),
            "/admin/approval?result=requested");
  EXPECT_EQ(value("SELECT count(*)::text FROM table_pitr_jobs WHERE database_id = $1::uuid", appID), "0");
  const std::string overwrite =
      value("SELECT id::text FROM approval_requests WHERE resource_id = $1 ORDER BY created_at DESC LIMIT 1", appID);
  ASSERT_FALSE(overwrite.empty());
  ASSERT_EQ(test::submit_form(*approver, "/admin/approval", "/admin/approval/decide",
                              {{"request_id", overwrite}, {"decision", "approved"}, {"reason", "Tabelle zurück"}}),
            "/admin/approval?result=approved");
  const std::string tableJob = value(
      "SELECT id::text FROM table_pitr_jobs WHERE database_id = $1::uuid AND status = 'pending' AND overwrite", appID);
  ASSERT_FALSE(tableJob.empty());
  const std::string claimed = asAgent("/api/v1/agent/table-pitr/claim", "{}");
  EXPECT_EQ(claimed.substr(0, 4), "200 ") << claimed;
  EXPECT_TRUE(shows(claimed, "\"job_id\":\"" + tableJob + "\"")) << claimed;
  EXPECT_TRUE(shows(claimed, "\"table\":\"tags\"")) << claimed;
  EXPECT_EQ(asAgent("/api/v1/agent/table-pitr/" + tableJob + "/complete",
                    R"({"success":true,"table_count":1,"total_rows":8})")
                .substr(0, 3),
            "200");
  EXPECT_EQ(value("SELECT concat_ws('|', status, table_count, total_rows, claimed_by = '" + agent +
                      "') FROM table_pitr_jobs WHERE id = $1::uuid",
                  tableJob),
            "success|1|8|t");
  EXPECT_EQ(value("SELECT count(*)::text FROM audit_log WHERE action = 'table_pitr.completed' "
                  "AND details->>'job_id' = $1",
                  tableJob),
            "1");
  EXPECT_TRUE(a->running()) << "the daemon went on with its loop";

  // A drill of a larger database beside the daemon's other work, held at
  // its restore's index build while the role kHoldRole exists.
  ASSERT_TRUE(CustomerDatabases::hold_restores(kHoldRole, false).ok());
  ASSERT_TRUE(dbs.postgres("drillbig").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "drillbig",
                  "CREATE TABLE blobs (id int PRIMARY KEY, payload text); "
                  "INSERT INTO blobs SELECT i, md5(i::text) || md5((i + 1)::text) || md5((i + 2)::text) || "
                  "md5((i + 3)::text) || md5((i + 4)::text) || md5((i + 5)::text) FROM generate_series(1, 1000000) "
                  "i; " +
                      CustomerDatabases::held_restore_gate_sql(kHoldRole))
                  .ok());
  auto bigSize = CustomerDatabases::postgres_value("drillbig", "SELECT pg_database_size(current_database())::text");
  ASSERT_TRUE(bigSize.ok());
  EXPECT_GT(std::stoll(*bigSize), 200LL * 1000 * 1000);
  ASSERT_TRUE(a->terminate().ok());
  AgentProcess* first = start(once("e2e-drill-1", "drillbig"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_exit(base::seconds(300)).ok()) << first->log();
  const std::string bigBackup = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
      "AND d.name = 'drillbig' AND b.status::text = 'success' ORDER BY b.completed_at DESC LIMIT 1",
      agent);
  ASSERT_FALSE(bigBackup.empty()) << first->log();
  // Paused, so the daemon's short cycles back up only drillshop.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(),
                               "UPDATE databases SET lifecycle_status = 'paused' WHERE name = 'drillbig' AND "
                               "tenant_id = $1::uuid",
                               tenant_)
                  .ok());
  AgentOptions busy = daemon("drillshop,drillbig", "3s");
  // The drills decrypt what the --once run encrypted.
  busy.env["PELLOMAR_ENCRYPTION_KEY_FILE"] = first->encryption_key_file();
  AgentProcess* b = start(busy);
  ASSERT_NE(b, nullptr);
  const auto queueBigDrill = [&] {
    return value(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, backup_id, status, db_size_bytes) "
        "SELECT gen_random_uuid(), $1::uuid, 'drillbig', id, 'queued', size_bytes FROM backups WHERE id = '" +
            bigBackup + "'::uuid RETURNING drill_id::text",
        tenant_);
  };
  const auto holdRestores = [&](bool on) { return CustomerDatabases::hold_restores(kHoldRole, on); };
  const std::string drillState =
      "SELECT concat_ws('|', status, success, error) FROM drill_runs WHERE drill_id::text = $1";
  const std::string shopBackups =
      "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
      "AND d.name = 'drillshop' AND b.status::text = 'success'";
  const std::string seen = "SELECT last_seen_at::text FROM agents WHERE id = $1";
  const auto occurrences = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string downloaded = "restore-drill: download done for drillbig";

  // While it is held, heartbeats go on and a scheduled backup of drillshop
  // completes; the cancel form then ends it.
  ASSERT_TRUE(holdRestores(true).ok());
  const std::string held = queueBigDrill();
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(b->wait_log(downloaded, base::seconds(180))) << b->log();
  {
    const std::string backupsBefore = value(shopBackups, agent);
    std::string beat = value(seen, agent);
    int beats = 0;
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while ((beats < 2 || value(shopBackups, agent) == backupsBefore) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (const std::string now = value(seen, agent); now != beat) {
        beat = now;
        ++beats;
      }
    }
    EXPECT_GE(beats, 2) << "last_seen_at moved during the drill";
    EXPECT_NE(value(shopBackups, agent), backupsBefore) << b->log();
    EXPECT_EQ(value(drillState, held), "running|") << "the drill was still held";
  }
  EXPECT_EQ(submit("/admin/jobs", "/admin/jobs/cancel", {{"job_type", "Drill"}, {"job_id", held}}),
            "/admin/jobs?action=cancelled");
  EXPECT_EQ(wait_value(drillState + " AND status <> 'running'", held, "failed|f|cancelled by server"),
            "failed|f|cancelled by server")
      << b->log();
  ASSERT_TRUE(holdRestores(false).ok());

  // A drill whose report finds the console gone: held again, the console
  // is frozen and killed, the drill is let go, and its queued report
  // reaches the restarted console.
  ASSERT_TRUE(holdRestores(true).ok());
  const std::string reported = queueBigDrill();
  ASSERT_FALSE(reported.empty());
  const auto until = std::chrono::steady_clock::now() + base::seconds(180);
  while (occurrences(b->log(), downloaded) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(occurrences(b->log(), downloaded), 2u) << b->log();
  const std::string url = inst_->console().base_url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  ASSERT_EQ(::kill(inst_->console().pid(), SIGSTOP), 0);
  inst_->kill_console();
  ASSERT_TRUE(holdRestores(false).ok());
  ASSERT_TRUE(b->wait_log("restore-drill PASS for drillbig", base::seconds(180))) << b->log();
  // Kept on disk for the replay below.
  EXPECT_TRUE(b->wait_log("warning: restore-drill completion failed for drillbig: ")) << b->log();
  ASSERT_TRUE(inst_->start_console(port).ok());
  EXPECT_TRUE(b->wait_log("reconciled queued report: drill " + reported)) << b->log();
  EXPECT_EQ(value("SELECT concat_ws('|', status, success, rto_ms > 0, rows_asserted, row_count_ok, cleanup_status, "
                  "throughput_bytes_per_sec > 0) FROM drill_runs WHERE drill_id::text = $1",
                  reported),
            "success|t|t|1000001|t|removed|t");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(inst_->dir() + "/host/agent-tmp")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("pellomar-drill-", 0) == 0) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(b->running());
}

}  // namespace
}  // namespace pellomar::e2e
