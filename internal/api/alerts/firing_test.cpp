// Firing, cooldowns and the retry road over a migrated database, with a
// fake clock and a scripted delivery in place of the network.
#include "internal/api/alerts/firing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/base/log_testing.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"
#include "test/support/receivers.hpp"

namespace pellomar::api {
namespace {

using authifadapter::AlertStore;
using platform::id::UUID;

// Time is clock_ and delivery ends in sent_, so a test moves through hours of cooldown and retry
// without waiting. The store takes the time as an argument, which is why advancing clock_ is
// enough.
class AlertFiringTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (HasFatalFailure()) return;
    tenant_ = seed_tenant();
    alertChannel c;
    c.TenantID = tenant_;
    c.Name = "Hook";
    c.Type = "webhook";
    c.WebhookURL = "https://hooks.example/t/T0KEN";
    c.WebhookSecret = "s3cr3t";
    channel_ = *AlertStore(pool()).insertAlertChannel(ctx(), box_, c);
    rule_.TenantID = tenant_;
    rule_.Name = "Regel";
    rule_.RuleType = "backup_failed";
    rule_.ChannelID = channel_;
    rule_.CooldownMinutes = 30;
    rule_.ID = *AlertStore(pool()).insertAlertRule(ctx(), rule_);
  }
  // Builds a new object for each call, so a cooldown or queue entry that still works on the next
  // call must have come from the database.
  alertFiring firing() {
    return alertFiring(
        AlertStore(pool()), box_, nullptr, clock_,
        [this](const Context&, std::string_view subject, std::string_view message, const alertChannel& c) -> Status {
          // Recorded before the outcome, so failed tries count in sent_ too. The secret shows that
          // the channel was read back with its credentials.
          sent_.push_back(std::string(subject) + "|" + std::string(message) + "|" + c.WebhookSecret);
          // The error holds the full URL with its token, so a leak of the cause into the history
          // would show.
          if (failing_) return stageError("webhook", Error("post " + c.WebhookURL + ": refused"));
          return Status();
        });
  }
  int64_t count(const std::string& sql) { return *pool().query_value<int64_t>(ctx(), sql); }
  std::string text(const std::string& sql) { return *pool().query_value<std::string>(ctx(), sql); }

  auth::SecretBox box_{auth::Key32{}};
  FakeClock clock_{*platform::text::parse_rfc3339("2026-03-01T12:00:00Z")};
  UUID tenant_;
  int64_t channel_ = 0;
  alertRule rule_;
  bool failing_ = false;
  std::vector<std::string> sent_;
};

// sent_ grows to 1, 2, 3 and 5: the first alert, another rule on the same object, the first rule
// after its cooldown, and two sends with a cooldown of 0.
TEST_F(AlertFiringTest, OncePerCooldownPerRuleAndObject) {
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:1", "orders", "kaputt");
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:1", "orders", "kaputt");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "[Pellomar] Backup fehlgeschlagen: orders|kaputt|s3cr3t");
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE delivered AND delivery_state = 'delivered' AND "
                  "retry_count = 0 AND error IS NULL AND object_ref = 'db:1'"),
            1);

  alertRule other = rule_;
  other.RuleType = "agent_offline";
  other.ID = *AlertStore(pool()).insertAlertRule(ctx(), other);
  firing().fireIfNotCooling(ctx(), tenant_, other, "db:1", "orders", "weg");  // another rule
  EXPECT_EQ(sent_.size(), 2u);

  // Exactly the rule's 30 minutes: a cooldown is over at its end, not a moment later.
  clock_.advance(base::kMinute * 30);  // the cooldown has passed
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:1", "orders", "kaputt");
  EXPECT_EQ(sent_.size(), 3u);

  // A cooldown of 0 holds nothing back.
  alertRule eager = rule_;
  // The row in the database still says 30; what counts is the rule handed in.
  eager.CooldownMinutes = 0;
  firing().fireIfNotCooling(ctx(), tenant_, eager, "db:7", "x", "m");
  firing().fireIfNotCooling(ctx(), tenant_, eager, "db:7", "x", "m");
  EXPECT_EQ(sent_.size(), 5u);

  // A disabled channel sends nothing and leaves no trace.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE alert_channels SET enabled = false").ok());
  // A new object, so no cooldown can be the cause of the silence.
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:9", "x", "m");
  EXPECT_EQ(sent_.size(), 5u);
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 0);
}

// Two alerts with two ends: db:1 fails at minute 0 and minute 5 and goes out at minute 15, db:2
// fails for a day and is discarded. Until an end is known the failures are counted in the queue
// and the history has no row.
TEST_F(AlertFiringTest, FailedAlertsAreRetriedThenDeliveredOrGivenUp) {
  failing_ = true;
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:1", "orders", "kaputt");
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:1", "orders", "kaputt");  // queued: nothing
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM alert_history"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries WHERE attempts = 1"), 1);

  // The first retry is due five minutes after the first failure.
  firing().retryPendingDeliveries(ctx());  // not yet due
  EXPECT_EQ(sent_.size(), 1u);
  clock_.advance(base::kMinute * 5);
  firing().retryPendingDeliveries(ctx());  // fails: 2 attempts, due in 10 minutes
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries WHERE attempts = 2"), 1);

  // The rule's current cooldown applies to the retry's success.
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE alert_rules SET cooldown_minutes = 90").ok());
  failing_ = false;
  clock_.advance(base::kMinute * 10);
  firing().retryPendingDeliveries(ctx());
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2], "[Pellomar] Backup fehlgeschlagen: orders|kaputt|s3cr3t");
  // Two failed tries came before this one, so retry_count is 2.
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE delivered AND retry_count = 2"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 0);
  // After 89 minutes the 90 of the changed rule still hold; the 30 that applied at the first try
  // would be over.
  EXPECT_TRUE(
      AlertStore(pool()).isCooldownActive(ctx(), tenant_, rule_.ID, "db:1", clock_.now() + base::kMinute * 89).value());

  // Failing for a day: the first failure after expiry gives it up, with a
  // reason that names neither the URL nor its token.
  failing_ = true;
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:2", "users", "voll");
  // Each pass moves an hour and the entry lives a day, so 30 passes are enough; the limit ends the
  // loop should the entry stay.
  for (int pass = 0; pass < 30 && count("SELECT count(*) FROM alert_pending_deliveries") > 0; ++pass) {
    clock_.advance(base::kHour);
    firing().retryPendingDeliveries(ctx());
  }
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 0);
  const std::string err = text("SELECT error FROM alert_history WHERE delivery_state = 'discarded'");
  EXPECT_EQ(err.rfind("verworfen nach ", 0), 0u) << err;
  EXPECT_EQ(err.find("T0KEN"), std::string::npos) << err;
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE delivery_state = 'discarded' AND NOT delivered"), 1);
}

// The waits of a webhook's tries pass at once.
class instantWaits final : public Clock {
 public:
  TimePoint now() const override { return real_clock().now(); }
  // The wait counts as done unless the context has ended, so a cancelled call still stops.
  bool sleep_until(const Context& ctx, TimePoint) const override { return !ctx.done(); }
};

// An alert given up must not say how its deliveries failed: a refused
// connection, a peer that speaks another protocol and one that answers
// with an error would tell the tenant which ports of the console's host
// are open. The console's log keeps the cause.
TEST_F(AlertFiringTest, AGivenUpAlertReadsTheSameWhateverTheTargetAnswered) {
  test::HTTPReceiver http;
  http.answer(500);
  const char* pgPort = std::getenv("PELLOMAR_TEST_PG_PORT");
  ASSERT_NE(pgPort, nullptr);
  const std::string httpPort = http.url().substr(http.url().rfind(':') + 1);
  // Three local targets that fail in three ways: port 1 refuses, PostgreSQL speaks another
  // protocol, the receiver answers with an HTTP error.
  const std::string targets[] = {"1", pgPort, httpPort};
  const instantWaits waits;
  // Uses deliverAlert itself, on two clocks: waits skips the pauses within one delivery, clock_
  // decides on due times and expiry. The lambda holds waits by reference, so waits must outlive
  // real.
  const alertFiring real(
      AlertStore(pool()), box_, nullptr, clock_,
      [&waits](const Context& c, std::string_view subject, std::string_view message, const alertChannel& channel) {
        return deliverAlert(c, nullptr, subject, message, channel, waits);
      });
  // Opened before the first send, as the cause is logged when a delivery fails.
  platform::base::testing::LogCapture log;
  for (const std::string& port : targets) {
    alertChannel c;
    c.TenantID = tenant_;
    c.Name = "Hook " + port;
    c.Type = "webhook";
    c.WebhookURL = "http://127.0.0.1:" + port + "/hook";
    alertRule rule = rule_;
    // Each port gets its own channel and rule, so each failure has its own queue entry.
    rule.ChannelID = *AlertStore(pool()).insertAlertChannel(ctx(), box_, c);
    rule.ID = *AlertStore(pool()).insertAlertRule(ctx(), rule);
    real.fireIfNotCooling(ctx(), tenant_, rule, "db:" + port, "orders", "kaputt");
  }
  ASSERT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 3);
  clock_.advance(base::kHour * 25);  // past the day of retries: the next failure gives each up
  real.retryPendingDeliveries(ctx());
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE delivery_state = 'discarded'"), 3);
  // DISTINCT folds equal texts into one; a target that read differently would add a second after '
  // | '.
  EXPECT_EQ(text("SELECT string_agg(DISTINCT error, ' | ') FROM alert_history"),
            "verworfen nach 1 Versuchen: Ursache im Protokoll der Konsole");
  bool logged = false;
  for (const std::string& line : log.lines()) logged = logged || line.find("HTTP 500") != std::string::npos;
  EXPECT_TRUE(logged) << "the cause is not in the console's log";
}

TEST_F(AlertFiringTest, DisabledChannelsEntriesWaitUntilTheyExpire) {
  failing_ = true;
  firing().fireIfNotCooling(ctx(), tenant_, rule_, "db:1", "orders", "kaputt");
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE alert_channels SET enabled = false").ok());
  clock_.advance(base::kHour);
  firing().retryPendingDeliveries(ctx());
  EXPECT_EQ(sent_.size(), 1u);
  // The entry is due by now, yet attempts stays at 1, as the pass skips a disabled channel without
  // a try.
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries WHERE attempts = 1"), 1);

  // This makes 25 hours since the failure, past the entry's day. The reason still says 1, since
  // passes over a disabled channel are not counted.
  clock_.advance(base::kHour * 24);
  firing().retryPendingDeliveries(ctx());
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(text("SELECT error FROM alert_history"), "verworfen nach 1 Versuchen: Kanal dauerhaft deaktiviert");
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 0);
}

TEST_F(AlertFiringTest, ChannelTestLeavesNoTrace) {
  ASSERT_TRUE(pool().exec_params(ctx(), "UPDATE alert_channels SET enabled = false").ok());
  // Read back after the channel was disabled, so the send below shows that the Enabled flag does
  // not stop a test message.
  auto c = AlertStore(pool()).getAlertChannel(ctx(), box_, channel_, tenant_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(firing().testAlertChannel(ctx(), *c).ok());
  ASSERT_EQ(sent_.size(), 1u);
  // Compared up to the year only, since the rest depends on the machine's local time.
  EXPECT_EQ(sent_[0].rfind("[Pellomar] Test-Alarm|Dies ist eine Test-Nachricht vom Pellomar Viredevuru "
                           "Alarmierungssystem.\nKanal: Hook (webhook)\nZeit: 2026-",
                           0),
            0u)
      << sent_[0];
  // One sum over the three tables that firing an alert can write to; 0 means that none has a row.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM alert_history) + (SELECT count(*) FROM alert_cooldowns) + "
                  "(SELECT count(*) FROM alert_pending_deliveries)"),
            0);
}

}  // namespace
}  // namespace pellomar::api
