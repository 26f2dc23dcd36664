// The cockpit on the whole road: a real agent backs up app, shop and
// gone; gone, dropped on the server, fails the immediate backup the
// cockpit asks for, which the cockpit's banner and the status strip
// report; after gone is created again, "Wiederholen" queues a backup
// request that the running agent completes, and the failure leaves the
// banner, the strip and the history's figures of today. A member scoped
// to app cannot retry gone's backup. The recoverability page lists every
// database, and what its download links serve decrypts and restores.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/text/time.hpp"
#include "test/e2e/agent_fixture.hpp"

namespace pellomar::e2e {
namespace {

bool cockpitShows(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

class CockpitRoad : public AgentFixture {
 protected:
  std::string get(const std::string& path) {
    auto r = admin_->get(path);
    EXPECT_TRUE(r.ok() && r->status == 200) << path << ": " << (r.ok() ? r->body : r.error().message());
    return r.ok() ? r->body : "";
  }
  // The artifact `backup` as the page's download link serves it, decrypted
  // with `key` and piped into `restore` ($1 the decrypt tool, $2 the key,
  // $3 the file, $4... `args`).
  void restoreDownload(const std::string& backup, const std::string& key, const std::string& restore,
                       const std::vector<std::string>& args) {
    auto got = admin_->get("/admin/backups/" + backup + "/download");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->status, 200) << got->body;
    const std::string file = inst_->dir() + "/cockpit-" + backup + ".backup";
    ASSERT_TRUE(platform::fs::write_file_atomic(file, got->body, 0600).ok());
    std::vector<std::string> all = {decrypt_binary(), key, file};
    all.insert(all.end(), args.begin(), args.end());
    Status st = pipeline(restore, all);
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
  std::string newestBackup(const std::string& agent, const std::string& db) {
    return value(
        "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id WHERE d.agent_id = $1 "
        "AND d.name = '" +
            db + "' AND b.status = 'success' ORDER BY b.completed_at DESC LIMIT 1",
        agent);
  }
  int64_t failedInStrip() {
    const auto j = nlohmann::json::parse(get("/admin/status-strip"), nullptr, false);
    return j.is_object() && j.contains("failed") ? j["failed"]["count"].get<int64_t>() : -1;
  }
};

TEST_F(CockpitRoad, AFailedBackupInTheBannerAndItsRetry) {
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(dbs.mariadb_database("shop").ok());
  ASSERT_TRUE(dbs.postgres("gone").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "app", "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 70)")
                  .ok());
  ASSERT_TRUE(
      CustomerDatabases::mariadb_in(
          "shop", "CREATE TABLE products (id int PRIMARY KEY); INSERT INTO products SELECT seq FROM seq_1_to_30")
          .ok());
  const std::string agent = agent_id("e2e-cockpit");
  const std::string per =
      "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND b.status = ";
  AgentProcess* first = start(once("e2e-cockpit", "app,shop,gone"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_exit().ok());
  ASSERT_EQ(wait_value(per + "'success'", agent, "3"), "3") << first->log();
  // Fresh backups and no drill yet: no failure, only the compliance warning.
  const std::string fresh = get("/admin/dashboard");
  EXPECT_FALSE(cockpitShows(fresh, "Fehler in den letzten 24 h")) << fresh;
  EXPECT_TRUE(cockpitShows(fresh, "RTO: kein Drill")) << fresh;

  ASSERT_TRUE(CustomerDatabases::postgres_exec("postgres", "DROP DATABASE gone WITH (FORCE)").ok());
  const std::string gone = value("SELECT id::text FROM databases WHERE agent_id = $1 AND name = 'gone'", agent);
  AgentOptions daemon = options("e2e-cockpit");
  daemon.env["PELLOMAR_DISCOVERY_INCLUDE"] = "app,shop,gone";
  AgentProcess* running = start(daemon);
  ASSERT_NE(running, nullptr);
  // The agent's own cycle no longer finds gone; an immediate backup asks
  // for it.
  EXPECT_EQ(submit("/admin/dashboard", "/admin/dashboard/backup-now", {{"database_id", gone}}),
            "/admin/dashboard?triggered=backup_now&db=" + gone);
  const std::string requests =
      "SELECT count(*)::text FROM backup_requests WHERE tenant_id = $1::uuid AND database_name = 'gone' "
      "AND status = ";
  ASSERT_EQ(wait_value(requests + "'failed'", tenant_, "1"), "1") << running->log();
  ASSERT_EQ(wait_value(per + "'failed'", agent, "1"), "1") << running->log();
  std::string cockpit = get("/admin/dashboard");
  EXPECT_TRUE(cockpitShows(cockpit, "1 Fehler in den letzten 24 h")) << cockpit;
  EXPECT_TRUE(cockpitShows(cockpit, "<strong>gone</strong>"));
  EXPECT_EQ(failedInStrip(), 1);

  ASSERT_TRUE(dbs.postgres("gone").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "gone", "CREATE TABLE items (id int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 9)")
                  .ok());
  const std::string job = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND d.name = 'gone' AND b.status = 'failed'",
      agent);

  // An operator who may see app only retries gone's job as one that does
  // not exist: nothing tells it that gone is there.
  ASSERT_EQ(submit("/admin/users", "/admin/users/create",
                   {{"email", "nur-app@e2e.test"},
                    {"display_name", "Nur App"},
                    {"password", "Nur-App-Betrieb-2026"},
                    {"role", "operator"}}),
            "/admin/users?created=1");
  const std::string member = value("SELECT id::text FROM users WHERE email = $1", "nur-app@e2e.test");
  const std::string app = value("SELECT id::text FROM databases WHERE agent_id = $1 AND name = 'app'", agent);
  ASSERT_EQ(
      submit("/admin/scopes?user_id=" + member, "/admin/scopes/save", {{"user_id", member}, {"database_id", app}}),
      "/admin/scopes?user_id=" + member + "&result=saved");
  std::string totp;
  auto scoped = inst_->sign_in_as("nur-app@e2e.test", "Nur-App-Betrieb-2026", totp);
  ASSERT_TRUE(scoped.ok()) << scoped.error().message();
  const std::string refused = "/admin/dashboard?trigger_error=job_not_found&db=" + gone;
  EXPECT_EQ(test::submit_form(*scoped, "/admin/dashboard", "/admin/dashboard/retry",
                              {{"job_type", "Backup"}, {"job_id", job}, {"database_id", gone}}),
            refused);
  auto line = scoped->get(refused);
  ASSERT_TRUE(line.ok());
  // The page leaves gone out: its failure is not the member's to see.
  EXPECT_FALSE(cockpitShows(line->body, ">gone<")) << line->body;
  EXPECT_EQ(value("SELECT count(*)::text FROM backup_requests WHERE tenant_id = $1::uuid AND database_name = 'gone' "
                  "AND status NOT IN ('failed')",
                  tenant_),
            "0");

  EXPECT_EQ(submit("/admin/dashboard", "/admin/dashboard/retry",
                   {{"job_type", "Backup"}, {"job_id", job}, {"database_id", gone}}),
            "/admin/dashboard?triggered=backup_now&db=" + gone);
  ASSERT_EQ(wait_value(requests + "'completed'", tenant_, "1"), "1") << running->log();
  ASSERT_EQ(wait_value(per + "'success'", agent, "4"), "4") << running->log();

  cockpit = get("/admin/dashboard");
  EXPECT_FALSE(cockpitShows(cockpit, "Fehler in den letzten 24 h")) << cockpit;
  EXPECT_EQ(failedInStrip(), 0);
  const std::string today = platform::text::format_local(std::chrono::system_clock::now(), "%Y-%m-%d");
  const std::string csv = get("/admin/dashboard/history.csv?days=7");
  EXPECT_TRUE(cockpitShows(csv, "\n" + today + ",4,1,")) << csv;
  const std::string evidence = get("/admin/recoverability");
  for (const char* name : {"app", "shop", "gone"}) {
    EXPECT_TRUE(cockpitShows(evidence, std::string(">") + name + "<")) << name;
    EXPECT_TRUE(cockpitShows(evidence, "/admin/backups/" + newestBackup(agent, name) + "/download")) << name;
  }

  // What the links serve is the agents' encrypted dump: app and shop come
  // from the first run, gone's retry from the daemon, each with its key.
  ASSERT_TRUE(dbs.postgres("cockpit_app_back").ok());
  restoreDownload(newestBackup(agent, "app"), first->encryption_key_file(),
                  "\"$1\" \"$2\" \"$3\" | pg_restore --no-owner --exit-on-error -d \"$4\"",
                  {CustomerDatabases::postgres_url("cockpit_app_back")});
  EXPECT_EQ(CustomerDatabases::postgres_value("cockpit_app_back", "SELECT count(*)::text FROM items").value_or("?"),
            "70");
  ASSERT_TRUE(dbs.postgres("cockpit_gone_back").ok());
  restoreDownload(newestBackup(agent, "gone"), running->encryption_key_file(),
                  "\"$1\" \"$2\" \"$3\" | pg_restore --no-owner --exit-on-error -d \"$4\"",
                  {CustomerDatabases::postgres_url("cockpit_gone_back")});
  EXPECT_EQ(CustomerDatabases::postgres_value("cockpit_gone_back", "SELECT count(*)::text FROM items").value_or("?"),
            "9");
  ASSERT_TRUE(dbs.mariadb_database("cockpit_shop_back").ok());
  auto env = customer_server_env();
  ASSERT_TRUE(env.ok());
  restoreDownload(newestBackup(agent, "shop"), first->encryption_key_file(),
                  "\"$1\" \"$2\" \"$3\" | zstd -dcf | mariadb --no-defaults --protocol=TCP --host \"$4\" "
                  "--port \"$5\" --user \"$6\" --database=cockpit_shop_back",
                  {(*env)["MYSQL_HOST"], (*env)["MYSQL_PORT"], (*env)["MYSQL_USER"]});
  EXPECT_EQ(CustomerDatabases::mariadb_in("cockpit_shop_back", "SELECT count(*) FROM products").value_or("?"), "30\n");
}

}  // namespace
}  // namespace pellomar::e2e
