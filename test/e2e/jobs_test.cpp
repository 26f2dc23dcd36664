// The job forms on the whole road: one console and one running agent that
// has registered app, sales and crm (PostgreSQL) and shop (MariaDB), no
// backup of its own. "Backup jetzt" is claimed at the agent's next
// heartbeat; a request cancelled while the agent is frozen stays cancelled
// once it runs again, and its retry is backed up. A drill asked for on the
// form waits for a second administrator and then names the newest backup;
// an artifact with one byte changed, or no backup at all, leaves the
// approved request not carried out until the cause is gone. A drill that
// timed out comes back only through a new approval; a restore test puts
// its database under review and gets its backup at once.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

class JobsRoad : public AgentFixture {
 protected:
  static bool shows(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
  std::string databaseID(const std::string& name) {
    return value("SELECT id::text FROM databases WHERE name = $1", name);
  }
  // A form of the database list sent by the administrator.
  std::string trigger(const std::string& kind, const std::string& db) {
    return submit("/admin/databases", "/admin/jobs/trigger", {{"kind", kind}, {"database_id", databaseID(db)}});
  }
  std::string control(const std::string& op, const std::string& type, const std::string& id) {
    return submit("/admin/databases", "/admin/jobs/" + op, {{"job_type", type}, {"job_id", id}});
  }
  std::string newestRequest(const std::string& db) {
    return value(
        "SELECT request_id::text FROM backup_requests WHERE database_name = $1 ORDER BY requested_at DESC "
        "LIMIT 1",
        db);
  }
  std::string requestState(const std::string& id) {
    return value(
        "SELECT status || '/' || COALESCE(success::text, '') FROM backup_requests "
        "WHERE request_id = $1::uuid",
        id);
  }
  // Waits until request `id` has ended well and the agent's check of the
  // backup made for it has been reported, so that the agent is idle again;
  // that backup's id, "" when there is none.
  std::string backedUpFor(const std::string& id) {
    EXPECT_EQ(wait_value("SELECT status || '/' || COALESCE(success::text, '') FROM backup_requests "
                         "WHERE request_id = $1::uuid",
                         id, "completed/true"),
              "completed/true")
        << agents_.front()->log();
    const std::string made =
        "SELECT b.id::text FROM backup_requests r JOIN databases d ON d.name = r.database_name "
        "JOIN backups b ON b.database_id = d.id WHERE r.request_id = $1::uuid AND b.status = 'success' "
        "AND b.completed_at >= r.requested_at";
    EXPECT_EQ(
        wait_value("SELECT EXISTS (SELECT 1 FROM restore_tests t WHERE t.backup_id::text IN (" + made + "))::text", id,
                   "true"),
        "true")
        << agents_.front()->log();
    return value(made + " ORDER BY b.completed_at DESC LIMIT 1", id);
  }
  std::string newestBackup(const std::string& db) {
    return value(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.name = $1 "
        "AND b.status = 'success' ORDER BY b.completed_at DESC LIMIT 1",
        db);
  }
  std::string drills(const std::string& db) {
    return value(
        "SELECT COALESCE(string_agg(status || ':' || backup_id, ',' ORDER BY started_at), '') "
        "FROM drill_runs WHERE database_name = $1",
        db);
  }
  // A drill of `db` asked for on the form; the approval request's id.
  std::string askDrill(const std::string& db) {
    EXPECT_EQ(trigger("drill", db), "/admin/approval?result=requested");
    return value("SELECT id::text FROM approval_requests WHERE resource_id = $1 ORDER BY created_at DESC LIMIT 1",
                 databaseID(db));
  }
  std::string approve(test::WebSession& s, const std::string& request) {
    return test::submit_form(s, "/admin/approval", "/admin/approval/decide",
                             {{"request_id", request}, {"decision", "approved"}, {"reason", "Drill passt"}});
  }
  // The row of `request` on the approval page as `s` sees it.
  std::string approvalRow(test::WebSession& s, const std::string& request) {
    auto r = s.get("/admin/approval");
    if (!r.ok()) return r.error().message();
    const size_t at = r->body.find("data-request=\"" + request + "\"");
    if (at == std::string::npos) return "";
    return r->body.substr(at, r->body.find("</tr>", at) - at);
  }
  // Flips one byte in the middle of `file`.
  static bool damage(const std::string& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff middle = f.tellg() / 2;
    char c = 0;
    f.seekg(middle);
    f.get(c);
    f.seekp(middle);
    f.put(static_cast<char>(c ^ 0x01));
    return f.good();
  }

  static constexpr const char* kPassword = "Zweiter-Admin-2026";
};

TEST_F(JobsRoad, TriggerControlAndApprovedDrills) {
  CustomerDatabases dbs;
  for (const char* name : {"app", "sales", "crm"}) ASSERT_TRUE(dbs.postgres(name).ok()) << name;
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  const std::string agent = agent_id("e2e-jobs");
  AgentOptions o = options("e2e-jobs");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "app,sales,shop,crm";
  AgentProcess* a = start(o);
  ASSERT_NE(a, nullptr);
  const std::string names = "SELECT string_agg(name, ',' ORDER BY name) FROM databases WHERE agent_id = $1";
  ASSERT_EQ(wait_value(names, agent, "app,crm,sales,shop"), "app,crm,sales,shop");

  std::string totp;
  EXPECT_EQ(submit("/admin/users", "/admin/users/create",
                   {{"email", "b@e2e.test"}, {"display_name", "B"}, {"password", kPassword}, {"role", "admin"}}),
            "/admin/users?created=1");
  auto signedIn = inst_->sign_in_as("b@e2e.test", kPassword, totp);
  ASSERT_TRUE(signedIn.ok()) << signedIn.error().message();
  test::WebSession& b = *signedIn;

  // No backup of crm yet: the approved drill is not carried out.
  const std::string crmDrill = askDrill("crm");
  EXPECT_EQ(approve(b, crmDrill), "/admin/approval?error=execute");
  std::string row = approvalRow(b, crmDrill);
  EXPECT_TRUE(shows(row, "nicht ausgeführt")) << row;
  EXPECT_TRUE(shows(row, "Kein erfolgreiches Backup vorhanden")) << row;
  EXPECT_TRUE(shows(row, "Erneut ausführen")) << row;
  EXPECT_EQ(drills("crm"), "");

  // "Backup jetzt", claimed by the running agent.
  EXPECT_EQ(trigger("backup_now", "sales"), "/admin/jobs?triggered=backup_now");
  const std::string sales = newestRequest("sales");
  EXPECT_EQ(trigger("backup_now", "app"), "/admin/jobs?triggered=backup_now");
  EXPECT_EQ(trigger("backup_now", "crm"), "/admin/jobs?triggered=backup_now");
  EXPECT_NE(backedUpFor(sales), "");
  EXPECT_EQ(value("SELECT claimed_by FROM backup_requests WHERE request_id = $1::uuid", sales), agent);
  EXPECT_NE(backedUpFor(newestRequest("app")), "");
  EXPECT_NE(backedUpFor(newestRequest("crm")), "");

  // Cancelled while the agent is frozen: it stays so once the agent runs.
  ASSERT_EQ(::kill(a->process().pid(), SIGSTOP), 0);
  const std::string trig = trigger("backup_now", "shop");
  const std::string cancelled = newestRequest("shop");
  const std::string cancel = control("cancel", "Backup-Now", cancelled);
  const std::string seen = value("SELECT last_seen_at::text FROM agents WHERE id = $1", agent);
  ASSERT_EQ(::kill(a->process().pid(), SIGCONT), 0);
  EXPECT_EQ(trig, "/admin/jobs?triggered=backup_now");
  EXPECT_EQ(cancel, "/admin/jobs?action=cancelled");
  EXPECT_EQ(
      wait_value("SELECT (last_seen_at > '" + seen + "'::timestamptz)::text FROM agents WHERE id = $1", agent, "true"),
      "true");
  EXPECT_EQ(requestState(cancelled), "cancelled/");
  EXPECT_EQ(control("retry", "Backup-Now", cancelled), "/admin/jobs?action=retried");
  const std::string retried = newestRequest("shop");
  ASSERT_NE(retried, cancelled);
  EXPECT_NE(backedUpFor(retried), "");
  EXPECT_EQ(requestState(cancelled), "cancelled/");

  // A drill of app waits for B and then names app's newest backup.
  const std::string appBackup = newestBackup("app");
  ASSERT_FALSE(appBackup.empty());
  const std::string appDrill = askDrill("app");
  EXPECT_EQ(drills("app"), "");
  // Frozen until the cancel below, so the drill is still queued when it is
  // cancelled however soon the agent would have polled.
  ASSERT_EQ(::kill(a->process().pid(), SIGSTOP), 0);
  EXPECT_EQ(approve(b, appDrill), "/admin/approval?result=approved");
  EXPECT_EQ(drills("app"), "queued:" + appBackup);
  const std::string drill = value("SELECT drill_id::text FROM drill_runs WHERE database_name = $1", "app");
  EXPECT_EQ(
      value("SELECT string_agg(action, ',' ORDER BY id) FROM audit_log WHERE details->>'request_id' = $1", appDrill),
      "approval.decide,approval.execute.drill");
  EXPECT_EQ(value("SELECT details->>'job_id' FROM audit_log WHERE action = 'approval.execute.drill' "
                  "AND details->>'request_id' = $1",
                  appDrill),
            drill);

  // Cancelled, then one byte of the artifact changed: the next approved
  // drill is refused.
  EXPECT_EQ(control("cancel", "Drill", drill), "/admin/jobs?action=cancelled");
  ASSERT_EQ(::kill(a->process().pid(), SIGCONT), 0);
  ASSERT_TRUE(damage(artifact(appBackup)));
  const std::string damaged = askDrill("app");
  EXPECT_EQ(approve(b, damaged), "/admin/approval?error=execute");
  row = approvalRow(b, damaged);
  EXPECT_TRUE(shows(row, "nicht ausgeführt")) << row;
  EXPECT_TRUE(shows(row, "Backup-Artefakt beschädigt")) << row;
  EXPECT_EQ(drills("app"), "cancelled:" + appBackup);

  // A timed-out drill is retried through a new approval, not queued.
  ASSERT_TRUE(inst_->db()
                  .exec_params(ctx(), "UPDATE drill_runs SET status = 'timed_out' WHERE drill_id = $1::uuid", drill)
                  .ok());
  EXPECT_EQ(control("retry", "Drill", drill), "/admin/approval?result=requested");
  const std::string again =
      value("SELECT id::text FROM approval_requests WHERE resource_id = $1 AND status = 'pending'", databaseID("app"));
  EXPECT_EQ(value("SELECT details->>'retry_of' FROM approval_requests WHERE id = $1::uuid", again), drill);
  EXPECT_EQ(value("SELECT details->>'status' || '/' || (details->>'approval_request_id') FROM audit_log "
                  "WHERE action = 'jobs.retry' AND details->>'job_id' = $1",
                  drill),
            "approval_required/" + again);
  EXPECT_EQ(drills("app"), "timed_out:" + appBackup);

  // crm has its backup now: running the approved request again queues it.
  EXPECT_EQ(test::submit_form(b, "/admin/approval", "/admin/approval/execute", {{"request_id", crmDrill}}),
            "/admin/approval?result=executed");
  EXPECT_EQ(drills("crm"), "queued:" + newestBackup("crm"));

  // A restore test of shop: under review, and backed up at once; the
  // agent's check of that backup, whatever its 20-hour gate says, ends the
  // review.
  EXPECT_EQ(trigger("restore_test", "shop"), "/admin/databases?success=review_queued");
  const std::string looked =
      value("SELECT now()::text || '|' || lifecycle_status::text FROM databases WHERE name = $1", "shop");
  const std::string review = newestRequest("shop");
  EXPECT_EQ(value("SELECT requested_by FROM backup_requests WHERE request_id = $1::uuid", review), "restore_test");
  const std::string checked = backedUpFor(review);
  EXPECT_EQ(value("SELECT success::text FROM restore_tests WHERE backup_id = $1::uuid", checked), "true");
  EXPECT_EQ(value("SELECT lifecycle_status::text FROM databases WHERE name = $1", "shop"), "active");
  // A fast agent may have ended the review before the first look.
  const size_t bar = looked.find('|');
  const std::string ended = value("SELECT (min(tested_at) < '" + looked.substr(0, bar) +
                                      "'::timestamptz)::text FROM restore_tests WHERE backup_id = $1::uuid",
                                  checked);
  EXPECT_EQ(looked.substr(bar + 1), ended == "true" ? "active" : "needs_review");
}

}  // namespace
}  // namespace pellomar::e2e
