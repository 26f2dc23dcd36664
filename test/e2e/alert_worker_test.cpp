// The alert worker on the whole road, on a console that passes every 10
// seconds: a watched database whose next backup is suddenly fifty times its
// size is put under legal hold, audited and alerted once, naming its last
// clean point, which its PITR page offers as the restore target; a
// scheduled backup that fails for a missing read right is alerted, queued
// while the receiver fails and delivered by a later pass.
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/agent_fixture.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::e2e {
namespace {

class AlertWorkerRoad : public AgentFixture {
 protected:
  std::map<std::string, std::string> console_env() override {
    return {{"ALERT_WORKER_FIRST_DELAY", "2s"}, {"ALERT_WORKER_INTERVAL", "10s"}};
  }
  int64_t count(const std::string& sql) {
    auto n = inst_->db().query_value<int64_t>(ctx(), sql);
    EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error().message());
    return n.ok() ? *n : -1;
  }
  // Polls until `sql` counts at least `want`; the last count.
  int64_t waitCount(const std::string& sql, int64_t want) {
    int64_t n = -1;
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while ((n = count(sql)) < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return n;
  }
  // Waits until a pass has begun and ended after this call: the mark of
  // the backup_failed rule moves at every pass.
  void waitNextPass() {
    auto t = inst_->db().query_value<std::string>(ctx(), "SELECT now()::text");
    ASSERT_TRUE(t.ok());
    ASSERT_GE(waitCount("SELECT count(*) FROM alert_rules WHERE rule_type = 'backup_failed' AND evaluated_until > '" +
                            *t + "'::timestamptz",
                        1),
              1);
  }
  // The messages the receiver got, in order.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : rx_.requests()) {
      const auto j = nlohmann::json::parse(r.body, nullptr, false);
      out.push_back(j.is_object() && j.contains("message") ? j["message"].get<std::string>() : r.body);
    }
    return out;
  }
  std::vector<std::string> messagesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  void backupOnce(const std::string& machine, const std::string& db,
                  const std::map<std::string, std::string>& env = {}) {
    AgentOptions o = once(machine, db);
    for (const auto& [k, v] : env) o.env[k] = v;
    AgentProcess* a = start(o);
    ASSERT_NE(a, nullptr);
    auto exit = a->wait_exit();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
  }

  test::HTTPReceiver rx_;
};

TEST_F(AlertWorkerRoad, AnomalyHoldsAuditsAndAlertsOnceAndAFailedRunIsDeliveredLater) {
  ASSERT_EQ(submit("/admin/alerts", "/admin/alerts/channel/create",
                   {{"name", "Hook"}, {"type", "webhook"}, {"enabled", "on"}, {"webhook_url", rx_.url() + "/hook"}}),
            "/admin/alerts?success=channel_created");
  auto channel = inst_->db().query_value<std::string>(ctx(), "SELECT id::text FROM alert_channels WHERE name = 'Hook'");
  ASSERT_TRUE(channel.ok());
  for (const auto& [type, threshold] : std::vector<std::pair<std::string, std::string>>{
           {"backup_failed", ""}, {"agent_offline", "1"}, {"backup_anomaly", ""}}) {
    ASSERT_EQ(submit("/admin/alerts", "/admin/alerts/rule/create",
                     {{"name", type},
                      {"rule_type", type},
                      {"channel_id", *channel},
                      {"enabled", "on"},
                      {"threshold_minutes", threshold},
                      {"cooldown_minutes", "60"}}),
              "/admin/alerts?success=rule_created")
        << type;
  }
  EXPECT_TRUE(inst_->console().wait_log("[alerts] initial evaluation"));

  // (a) Four backups of a steady size, then 50 MB that do not compress.
  CustomerDatabases dbs;
  ASSERT_TRUE(dbs.postgres("app").ok());
  ASSERT_TRUE(
      CustomerDatabases::postgres_exec("app",
                                       "CREATE EXTENSION IF NOT EXISTS pgcrypto; "
                                       "CREATE TABLE items (id int PRIMARY KEY, name text); "
                                       "INSERT INTO items SELECT i, 'item ' || i FROM generate_series(1, 500) i; "
                                       "CREATE TABLE blobs (b bytea)")
          .ok());
  for (int i = 0; i < 4; ++i) {
    backupOnce("e2e-alert-1", "app");
    if (i == 0) {
      ASSERT_TRUE(inst_->db()
                      .exec_params(ctx(), "UPDATE databases SET anomaly_detection_enabled = true WHERE name = 'app'")
                      .ok());
    }
  }
  ASSERT_EQ(count("SELECT count(*) FROM backups b JOIN databases d ON d.id = b.database_id "
                  "WHERE d.name = 'app' AND b.status = 'success'"),
            4);
  waitNextPass();
  EXPECT_EQ(count("SELECT count(*) FROM backup_anomaly_events"), 0) << "a steady stream";
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "app", "INSERT INTO blobs SELECT gen_random_bytes(1024) FROM generate_series(1, 51200)")
                  .ok());
  backupOnce("e2e-alert-1", "app");
  ASSERT_EQ(waitCount("SELECT count(*) FROM backup_anomaly_events WHERE signal = 'backup_size'", 1), 1);
  waitNextPass();
  waitNextPass();  // the pass after the finding's adds nothing
  EXPECT_EQ(count("SELECT count(*) FROM backup_anomaly_events"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM databases WHERE name = 'app' AND legal_hold"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup_anomaly_detected' "
                  "AND details->'signals' = '[\"backup_size\"]'::jsonb"),
            1);
  const auto anomalies = messagesStartingWith("Anomalie auf dem Backup-Strom: app — Backup-Größe: beobachtet ");
  ASSERT_EQ(anomalies.size(), 1u) << ::testing::PrintToString(messages());
  EXPECT_NE(anomalies[0].find(" (Faktor 4.0x) — letzter sauberer Punkt vor dem Ereignis: "), std::string::npos)
      << anomalies[0];
  // The PITR page of app shows the finding and offers its last clean point,
  // the newest backup before it, as the default restore target.
  auto appID = inst_->db().query_value<std::string>(ctx(), "SELECT id::text FROM databases WHERE name = 'app'");
  ASSERT_TRUE(appID.ok());
  auto clean = inst_->db().query_value<std::string>(
      ctx(),
      "SELECT to_char(max(b.completed_at) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM backups b "
      "JOIN backup_anomaly_events e ON e.database_id = b.database_id WHERE b.status = 'success' "
      "AND b.completed_at < e.first_anomaly_at");
  ASSERT_TRUE(clean.ok());
  auto pitrPage = admin_->get("/admin/databases/" + *appID + "/pitr?lang=de");
  ASSERT_TRUE(pitrPage.ok()) << pitrPage.error().message();
  ASSERT_EQ(pitrPage->status, 200) << pitrPage->body.substr(0, 300);
  EXPECT_NE(pitrPage->body.find("<strong>Anomalie erkannt</strong>: backup_size"), std::string::npos);
  EXPECT_NE(pitrPage->body.find("id=\"pitr-last-clean\">" + *clean + "<"), std::string::npos) << *clean;
  EXPECT_NE(pitrPage->body.find("data-last-clean=\"" + *clean + "\""), std::string::npos) << *clean;

  // (b) A role without the read right on shop: the scheduled run fails,
  // (c) while the receiver answers 500, so the alert waits in the queue.
  const std::string role = "plm_e2e_alert_reader";
  ASSERT_TRUE(dbs.postgres("shop").ok());
  ASSERT_TRUE(CustomerDatabases::postgres_exec(
                  "shop",
                  "CREATE TABLE orders (id int); INSERT INTO orders VALUES (1); "
                  "DO $$BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" +
                      role + "') THEN DROP OWNED BY " + role + "; DROP ROLE " + role + "; END IF; END$$; CREATE ROLE " +
                      role + " LOGIN; GRANT SELECT ON orders TO " + role + "; REVOKE SELECT ON orders FROM " + role)
                  .ok());
  rx_.answer(500);
  backupOnce("e2e-alert-2", "shop", {{"PGUSER", role}, {"PGDATABASE", "postgres"}});
  ASSERT_EQ(waitCount("SELECT count(*) FROM alert_pending_deliveries WHERE object_ref LIKE 'backup-run:%'", 1), 1)
      << ::testing::PrintToString(messages());
  // The webhook client makes its own attempts within one delivery; all of
  // them carry the one alert.
  const auto failed = messagesStartingWith("Backup fehlgeschlagen: shop (Backup ");
  ASSERT_FALSE(failed.empty()) << ::testing::PrintToString(messages());
  EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()).size(), 1u) << ::testing::PrintToString(failed);
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE object_ref LIKE 'backup-run:%'"), 0);

  // Answering again, the retry that falls due is delivered by a pass.
  rx_.answer(204);
  ASSERT_TRUE(inst_->db().exec_params(ctx(), "UPDATE alert_pending_deliveries SET next_retry_at = now()").ok());
  ASSERT_EQ(waitCount("SELECT count(*) FROM alert_history WHERE object_ref LIKE 'backup-run:%' AND delivered "
                      "AND retry_count = 1",
                      1),
            1);
  auto page = admin_->get("/admin/alerts");
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->body.find("zugestellt (2. Versuch)"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries WHERE object_ref LIKE 'backup-run:%'"), 0);

  (void)CustomerDatabases::postgres_exec("app", "DROP OWNED BY " + role);
  (void)CustomerDatabases::postgres_exec("shop", "DROP OWNED BY " + role);
  (void)test::server_exec(CustomerDatabases::postgres_url("postgres"), "DROP ROLE IF EXISTS " + role);
}

}  // namespace
}  // namespace pellomar::e2e
