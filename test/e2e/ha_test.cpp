// Two console processes against one database with leader election on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/auditchain/anchor.hpp"
#include "test/e2e/console_process.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::e2e {
namespace {

// Runs console processes as nodes of one installation over the test's database and moves
// leadership between them by a kill, a cut database session or a restart. Each test starts node-a
// alone and waits for its /ready to answer 200, so the first leader is settled before any node-b
// starts. The nodes compete for the same lock key and share config_dir_ unless a test passes
// another directory. Results are read from HTTP answers, the processes' logs and the rows of
// ha_lease_history.
class HATwoNodes : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    test::ConsoleDBTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check
    // db() would be used after a failed setup.
    if (HasFatalFailure()) return;
    // The nodes of one installation share their key files.
    config_dir_ = "/tmp/pellomar-e2e-ha-" + db().name();
  }
  // Clears the shared directory only. The "-copy" and "-other" directories are its siblings, not
  // its children, so the tests that use them remove them themselves.
  void TearDown() override {
    std::filesystem::remove_all(config_dir_);
    test::ConsoleDBTest::TearDown();
  }
  // A failed start records a non-fatal failure and returns null, so callers must assert the
  // pointer before using it.
  std::unique_ptr<ConsoleProcess> node(const std::string& id, const std::string& ready_mode = "leader",
                                       std::string config_dir = "") {
    if (config_dir.empty()) config_dir = config_dir_;
    auto c = ConsoleProcess::start(db().url(), {{"PELLOMAR_HA_ENABLED", "1"},
                                                {"CONFIG_PATH", config_dir + "/console.env"},
                                                {"PELLOMAR_HA_NODE_ID", id},
                                                {"PELLOMAR_HA_POLL_INTERVAL", "200ms"},
                                                {"PELLOMAR_HA_LOCK_KEY", "777001"},
                                                {"PELLOMAR_HA_READY_MODE", ready_mode}});
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Polls up to 100 times, 100 ms apart, so it gives up after about ten seconds plus request time.
  // A failed request counts as not ready yet.
  static bool wait_ready(ConsoleProcess& c, int status) {
    for (int i = 0; i < 100; ++i) {
      auto r = c.request("GET", "/ready");
      if (r.ok() && r->status == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::vector<std::string> history() {
    auto rows =
        pool().query(ctx(), "SELECT node_id || ':' || generation || ':' || event FROM ha_lease_history ORDER BY id");
    std::vector<std::string> out;
    for (int i = 0; i < rows->size(); ++i) out.push_back(*rows->get<std::string>(i, 0));
    return out;
  }
  std::string config_dir_;
};

TEST_F(HATwoNodes, OneLeadsStandbyRefusesWritesAndTakesOverAfterKill) {
  auto a = node("node-a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(wait_ready(*a, 200));
  auto b = node("node-b");
  ASSERT_TRUE(b);
  auto ready_b = b->request("GET", "/ready");
  ASSERT_TRUE(ready_b.ok());
  EXPECT_EQ(ready_b->status, 503);
  EXPECT_EQ(ready_b->body, "{\"ready\":false,\"reason\":\"standby\",\"role\":\"standby\"}\n");
  EXPECT_EQ(ready_b->headers.get("Retry-After"), "5");
  auto write = b->request("POST", "/admin/password");
  ASSERT_TRUE(write.ok());
  EXPECT_EQ(write->status, 503);
  // The body tells the standby's refusal apart from a 503 given for another reason.
  EXPECT_NE(write->body.find("\"error\":\"standby\""), std::string::npos);
  auto health_b = b->request("GET", "/health");
  EXPECT_NE(
      health_b->body.find("\"ha_enabled\":true,\"leader_stale\":false,\"node_id\":\"node-b\",\"role\":\"standby\""),
      std::string::npos)
      << health_b->body;

  a->kill_hard();
  ASSERT_TRUE(wait_ready(*b, 200));
  EXPECT_TRUE(b->wait_log("[ha] node=node-b TOOK OVER leadership from node-a (generation=2)")) << b->log();
  EXPECT_NE(b->log().find("[ha] enabled: node=node-b poll=200ms lease-ttl=15s ready-mode=leader"), std::string::npos);
  // The node stops before the history is read, because its "released" row belongs to an orderly
  // stop. The killed node-a leaves no such row, and the generation still goes from 1 to 2.
  auto code = b->terminate();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(history(), (std::vector<std::string>{"node-a:1:acquired", "node-b:2:acquired", "node-b:2:released"}));
}

TEST_F(HATwoNodes, TerminatedConnectionHandsLeadershipOver) {
  auto a = node("node-a");
  ASSERT_TRUE(a && wait_ready(*a, 200));
  auto b = node("node-b", "any");
  ASSERT_TRUE(b);
  auto rb = b->request("GET", "/ready");
  EXPECT_EQ(rb->status, 200);  // ready mode "any": a standby counts as ready
  EXPECT_EQ(rb->body, "{\"ready\":true,\"reason\":\"\",\"role\":\"standby\"}\n");
  // Ends the session that holds the leader's advisory lock while both processes keep running.
  // pg_locks shows the low 32 bits of a bigint key in objid, which hold 777001 whole, and it lists
  // the whole server, hence the filter on the current database.
  ASSERT_TRUE(pool()
                  .exec(ctx(),
                        "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' "
                        "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                        "AND granted AND objid = 777001")
                  .ok());
  bool handed_over = false;
  for (int i = 0; i < 100 && !handed_over; ++i) {
    auto ha = a->request("GET", "/health");
    auto hb = b->request("GET", "/health");
    const bool a_leads = ha.ok() && ha->body.find("\"role\":\"leader\"") != std::string::npos;
    const bool b_leads = hb.ok() && hb->body.find("\"role\":\"leader\"") != std::string::npos;
    // Exactly one leader is not enough: before node-a notices its loss, it leads and node-b does
    // not, which already passes. The third row proves that both the loss and the new claim were
    // recorded.
    handed_over = a_leads != b_leads && history().size() >= 3;
    if (!handed_over) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(handed_over);
  const auto h = history();
  ASSERT_GE(h.size(), 3u);
  EXPECT_EQ(h[0], "node-a:1:acquired");
  // The database frees the lock with the session, so the new claim may be
  // recorded before the old leader notices its loss: either order is fine.
  const auto has = [&](auto pred) { return std::find_if(h.begin() + 1, h.end(), pred) != h.end(); };
  EXPECT_TRUE(has([](const std::string& e) { return e == "node-a:1:heartbeat_lost"; }));
  // No node is named, since either one may win generation 2.
  EXPECT_TRUE(has([](const std::string& e) { return e.find(":2:acquired") != std::string::npos; }));
}

// The anchor worker creates its key on first use; a node that had stored a
// fingerprint without it would refuse leadership after a restart.
TEST_F(HATwoNodes, RestartAfterAnAnchorKeyAppearedLeadsAgain) {
  auto a = node("node-a");
  ASSERT_TRUE(a && wait_ready(*a, 200));
  auto code = a->terminate();
  ASSERT_TRUE(code.ok());
  // What the first anchor does with the key file.
  ASSERT_TRUE(auditchain::LoadOrCreateSigner(config_dir_ + "/audit-anchor.key").ok());
  a = node("node-a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(wait_ready(*a, 200)) << a->log();
  EXPECT_EQ(a->log().find("refuses leadership"), std::string::npos) << a->log();
}

// Nodes on other machines get copies of the key files, not the same
// directory: a copy must be as good as the original for a failover.
TEST_F(HATwoNodes, FailoverToANodeWithCopiedKeyFiles) {
  auto a = node("node-a");
  ASSERT_TRUE(a && wait_ready(*a, 200));
  const std::string copy_dir = config_dir_ + "-copy";
  std::filesystem::create_directories(copy_dir);
  // Only the .key files are copied; console.env stays behind, and node-b's CONFIG_PATH points into
  // the copy.
  for (const auto& e : std::filesystem::directory_iterator(config_dir_)) {
    if (e.path().extension() == ".key") {
      std::filesystem::copy_file(e.path(), copy_dir + "/" + e.path().filename().string());
    }
  }
  auto b = node("node-b", "leader", copy_dir);
  ASSERT_TRUE(b);
  a->kill_hard();
  EXPECT_TRUE(wait_ready(*b, 200)) << b->log();
  EXPECT_EQ(b->log().find("refuses leadership"), std::string::npos) << b->log();
  std::filesystem::remove_all(copy_dir);
}

TEST_F(HATwoNodes, NodeWithOtherKeyFilesStaysStandby) {
  auto a = node("node-a");
  ASSERT_TRUE(a && wait_ready(*a, 200));
  auto b = node("node-b", "leader", config_dir_ + "-other");
  ASSERT_TRUE(b);
  a->kill_hard();
  // Two seconds are about ten polls of 200 ms, so node-b has had several chances at the freed lock
  // before its status is checked.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto rb = b->request("GET", "/ready");
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(rb->status, 503);
  // An ordinary standby answers 503 too, so only this log line shows that node-b declined to lead
  // because of its keys.
  EXPECT_TRUE(b->wait_log("[ha] node=node-b refuses leadership: its key files differ")) << b->log();
  std::filesystem::remove_all(config_dir_ + "-other");
}

}  // namespace
}  // namespace pellomar::e2e
