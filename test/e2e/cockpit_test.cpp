// The cockpit on the whole road: a real agent backs up app, shop and
// gone; gone, dropped on the server, fails the immediate backup the
// cockpit asks for, which the cockpit's banner and the status strip
// report; after gone is created again, "Wiederholen" queues a backup
// request that the running agent completes, and the failure leaves the
// banner, the strip and the history's figures of today.
#include <nlohmann/json.hpp>
#include <string>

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
  const std::string agent = agent_id("e2e-cockpit");
  const std::string per =
      "SELECT count(*)::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND b.status = ";
  AgentProcess* first = start(once("e2e-cockpit", "app,shop,gone"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_exit().ok());
  ASSERT_EQ(wait_value(per + "'success'", agent, "3"), "3") << first->log();
  EXPECT_TRUE(cockpitShows(get("/admin/dashboard"), "Alles im Soll"));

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
  const std::string job = value(
      "SELECT b.id::text FROM backups b JOIN databases d ON d.id = b.database_id "
      "WHERE d.agent_id = $1 AND d.name = 'gone' AND b.status = 'failed'",
      agent);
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
  }
}

}  // namespace
}  // namespace pellomar::e2e
