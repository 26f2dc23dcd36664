// The alert worker over a migrated database: when its passes run (on a
// fake clock), what a pass does with the retry queue and the cooldowns,
// and that a standby's passes do nothing.
#include <gtest/gtest.h>

#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_store.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;

class AlertWorker : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    core().setClock(clock_);
    alerts_ = std::make_unique<AlertsRoutes>(*core_);
    alerts_->setDeliver([this](const Context&, std::string_view subject, std::string_view, const alertChannel&) {
      sent_.fetch_add(1);
      return subject == "fails" ? Status(stageError("webhook", Error("HTTP 500"))) : Status();
    });
    admin_ = seed("admin@example.com", "admin");
    alertChannel c;
    c.TenantID = admin_.tenant;
    c.Name = "Hook";
    c.Type = "webhook";
    rule_.TenantID = admin_.tenant;
    rule_.Name = "R";
    rule_.RuleType = "backup_failed";
    rule_.ChannelID = *store().insertAlertChannel(ctx(), **core().secretBox(), c);
    rule_.ID = *store().insertAlertRule(ctx(), rule_);
  }
  void TearDown() override {
    alerts_.reset();  // joins the worker
    core().setClock(real_clock());
    CoreTest::TearDown();
  }
  const authifadapter::AlertStore& store() { return core().svc().alerts(); }
  int64_t rows(const std::string& table) {
    return *pool().query_value<int64_t>(ctx(), "SELECT count(*) FROM " + table);
  }
  // A queued alert whose next attempt is due, and a cooldown that has
  // ended.
  void queueDueWork(const std::string& object, const std::string& subject = "S") {
    ASSERT_TRUE(store()
                    .upsertPendingDelivery(ctx(), admin_.tenant, rule_, rule_.ChannelID, object, subject, "M",
                                           clock_.now() - 1h)
                    .ok());
    ASSERT_TRUE(store().setCooldown(ctx(), admin_.tenant, rule_.ID, object + "-cool", 1, clock_.now() - 1h).ok());
  }
  // Advances the clock by `d` and waits until the worker waits again, so
  // that a pass due by then has ended.
  void advance(Duration d) {
    clock_.advance(d);
    ASSERT_TRUE(clock_.await_waiters(1, 20s));
  }

  FakeClock clock_{real_clock().now()};
  std::unique_ptr<AlertsRoutes> alerts_;
  authifadapter::testing::SeededUser admin_;
  alertRule rule_;
  std::atomic<int> sent_{0};
};

TEST_F(AlertWorker, PassesAtOneMinuteThenOnTheTwoMinuteGrid) {
  queueDueWork("db:1");
  auto [wctx, cancel] = ctx().with_cancel();
  alerts_->StartAlertWorker(wctx);
  ASSERT_TRUE(clock_.await_waiters(1, 20s));
  advance(59s);
  EXPECT_EQ(sent_.load(), 0);
  EXPECT_EQ(rows("alert_pending_deliveries"), 1);

  advance(1s);  // the first pass: the retry goes out, the ended cooldown goes
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_EQ(rows("alert_pending_deliveries"), 0);
  EXPECT_EQ(rows("alert_history WHERE delivered AND retry_count = 1"), 1);
  // The delivered retry starts its own cooldown; the ended one is gone.
  EXPECT_EQ(rows("alert_cooldowns"), 1);

  queueDueWork("db:2", "fails");
  advance(59s);  // 1:59 after the start
  EXPECT_EQ(sent_.load(), 1);
  advance(1s);  // the tick at 2:00
  EXPECT_EQ(sent_.load(), 2);
  // Failed again: still queued, with one attempt more.
  EXPECT_EQ(rows("alert_pending_deliveries WHERE attempts = 2"), 1);
  EXPECT_EQ(rows("alert_cooldowns"), 1);
  cancel.cancel();
}

TEST_F(AlertWorker, AStandbyLeavesEverything) {
  core().SetHA(std::make_shared<testing::FixedElection>(false));
  queueDueWork("db:1");
  alerts_->evaluateAllTenants(ctx());
  EXPECT_EQ(sent_.load(), 0);
  EXPECT_EQ(rows("alert_pending_deliveries"), 1);
  EXPECT_EQ(rows("alert_cooldowns"), 1);

  core().SetHA(std::make_shared<testing::FixedElection>(true));
  alerts_->evaluateAllTenants(ctx());
  EXPECT_EQ(sent_.load(), 1);
  EXPECT_EQ(rows("alert_pending_deliveries"), 0);
}

}  // namespace
}  // namespace pellomar::api
