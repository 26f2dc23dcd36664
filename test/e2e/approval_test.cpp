// Four-eyes approval on the whole road: a real console with a real agent
// that has registered app and sales (PostgreSQL) and shop (MariaDB). A
// retention change filed on the retention page waits on the approval page
// until a second administrator, made on the users page and signed in with a
// second factor, approves it; then the policy holds at once. A change the
// policy check refuses is shown as not carried out and fails the same way
// when run again; solo mode lets the only administrator approve their own
// request with a reason; a member limited to another database cannot
// decide.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

bool shows(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

class ApprovalRoad : public AgentFixture {
 protected:
  std::string page(test::WebSession& s, const std::string& path = "/admin/approval") {
    auto r = s.get(path);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->body : "";
  }
  std::string userID(const std::string& email) { return value("SELECT id::text FROM users WHERE email = $1", email); }
  std::string databaseID(const std::string& name) {
    return value("SELECT id::text FROM databases WHERE name = $1", name);
  }
  std::string retentionDays(const std::string& name) {
    return value("SELECT retention_days::text FROM databases WHERE name = $1", name);
  }
  // A retention change of `db` filed by the administrator on the retention
  // page; the request's id.
  std::string fileRetention(const std::string& db, int64_t days) {
    EXPECT_EQ(submit("/admin/retention", "/admin/retention/save",
                     {{"database_id", databaseID(db)},
                      {"retention_days", std::to_string(days)},
                      {"gfs_daily", "0"},
                      {"gfs_weekly", "0"},
                      {"gfs_monthly", "0"}}),
              "/admin/approval?result=requested");
    return value("SELECT id::text FROM approval_requests WHERE resource_id = $1 ORDER BY created_at DESC LIMIT 1",
                 databaseID(db));
  }
  std::string decide(test::WebSession& s, const std::string& id, const std::string& decision,
                     const std::string& reason) {
    return test::submit_form(s, "/admin/approval", "/admin/approval/decide",
                             {{"request_id", id}, {"decision", decision}, {"reason", reason}});
  }
  std::string status(const std::string& id) {
    return value("SELECT status || '/' || execution_status FROM approval_requests WHERE id = $1::uuid", id);
  }
  // A new member made on the users page, signed in with a second factor.
  test::WebSession newMember(const std::string& email, const std::string& role, std::string& totp) {
    EXPECT_EQ(submit("/admin/users", "/admin/users/create",
                     {{"email", email}, {"display_name", email}, {"password", kPassword}, {"role", role}}),
              "/admin/users?created=1");
    auto s = inst_->sign_in_as(email, kPassword, totp);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? std::move(*s) : test::WebSession(inst_->console().base_url());
  }
  // The tenant's audit actions in chain order.
  std::vector<std::string> audited() {
    auto rows =
        inst_->db().query(ctx(), "SELECT action FROM audit_log WHERE tenant_id = $1::uuid ORDER BY id", tenant_);
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto row : *rows) out.push_back(*row.get<std::string>(0));
    }
    return out;
  }
  static bool follows(const std::vector<std::string>& actions, const std::string& first, const std::string& then) {
    for (size_t i = 0; i + 1 < actions.size(); ++i) {
      if (actions[i] == first && actions[i + 1] == then) return true;
    }
    return false;
  }

  static constexpr const char* kPassword = "Zweiter-Admin-2026";
};

TEST_F(ApprovalRoad, ARetentionChangeWaitsForASecondAdministrator) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(dbs.postgres("sales").ok());
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  AgentOptions o = options("e2e-approval");
  o.env["PELLOMAR_DISCOVERY_INCLUDE"] = "app,sales,shop";
  ASSERT_NE(start(o), nullptr);
  const std::string names = "SELECT string_agg(name, ',' ORDER BY name) FROM databases WHERE agent_id = $1";
  ASSERT_EQ(wait_value(names, agent_id("e2e-approval"), "app,sales,shop"), "app,sales,shop");
  const std::string change = fileRetention("app", 14);
  std::string p = page(*admin_, "/admin/approval?result=requested");
  EXPECT_TRUE(shows(p, "Offene Freigaben (1)")) << p;
  EXPECT_TRUE(shows(p, "<code>app</code>"));
  EXPECT_TRUE(shows(p, "Aufbewahrung: 14 Tage"));
  EXPECT_TRUE(shows(p, "Antrag blockiert:"));

  std::string totpB;
  test::WebSession b = newMember("b@e2e.test", "admin", totpB);
  EXPECT_EQ(decide(b, change, "approved", "Aufbewahrung passt"), "/admin/approval?result=approved");
  EXPECT_EQ(retentionDays("app"), "14");
  EXPECT_TRUE(follows(audited(), "approval.decide", "approval.execute.retention_change"));
  EXPECT_TRUE(shows(page(b, "/admin/approval?result=approved"), "Antrag wurde freigegeben und die Aktion ausgeführt."));

  const std::string tooLong = fileRetention("app", 40000);
  EXPECT_EQ(decide(b, tooLong, "approved", ""), "/admin/approval?error=execute");
  p = page(b);
  EXPECT_TRUE(shows(p, "nicht ausgeführt")) << p;
  EXPECT_TRUE(shows(p, "retention_days muss zwischen 0 und 36500 liegen"));
  EXPECT_TRUE(shows(p, "Erneut ausführen"));
  EXPECT_EQ(audited().back(), "approval.execute_failed");
  EXPECT_EQ(retentionDays("app"), "14");
  EXPECT_EQ(test::submit_form(b, "/admin/approval", "/admin/approval/execute", {{"request_id", tooLong}}),
            "/admin/approval?error=execute");
  EXPECT_EQ(status(tooLong), "approved/failed");
  EXPECT_EQ(retentionDays("app"), "14");
  EXPECT_EQ(decide(b, tooLong, "approved", ""), "/admin/approval?error=decided");
  EXPECT_TRUE(shows(page(b, "/admin/approval?error=decided"), "Der Antrag ist nicht mehr offen"));

  // B disabled, solo mode on: A alone decides A's own request, with a reason.
  EXPECT_EQ(submit("/admin/users", "/admin/users/toggle", {{"user_id", userID("b@e2e.test")}, {"active", "false"}}),
            "/admin/users?toggled=1");
  EXPECT_EQ(submit("/admin/approval", "/admin/approval/solo", {{"enabled", "on"}}), "/admin/approval?result=solo");
  const std::string own = fileRetention("sales", 9);
  EXPECT_EQ(decide(*admin_, own, "approved", " "), "/admin/approval?error=self_reason");
  EXPECT_TRUE(shows(page(*admin_, "/admin/approval?error=self_reason"),
                    "Für eine Selbstfreigabe ist eine Begründung erforderlich."));
  EXPECT_EQ(status(own), "pending/");
  EXPECT_EQ(decide(*admin_, own, "approved", "Allein im Betrieb"), "/admin/approval?result=approved");
  EXPECT_EQ(retentionDays("sales"), "9");
  EXPECT_TRUE(shows(page(*admin_), "selbst freigegeben"));

  // A member limited to sales cannot decide a request for app.
  std::string totpC;
  test::WebSession c = newMember("c@e2e.test", "admin", totpC);
  EXPECT_EQ(submit("/admin/scopes?user_id=" + userID("c@e2e.test"), "/admin/scopes/save",
                   {{"user_id", userID("c@e2e.test")}, {"database_id", databaseID("sales")}}),
            "/admin/scopes?user_id=" + userID("c@e2e.test") + "&result=saved");
  const std::string forApp = fileRetention("app", 3);
  EXPECT_EQ(decide(c, forApp, "approved", ""), "/admin/approval?error=scope");
  EXPECT_TRUE(shows(page(c, "/admin/approval?error=scope"), "Keine Berechtigung für diese Datenbank (Scope)."));
  EXPECT_EQ(status(forApp), "pending/");
  EXPECT_EQ(retentionDays("app"), "14");
}

}  // namespace
}  // namespace pellomar::e2e
