// Alert channels, rules and history over a migrated database.
#include "internal/authifadapter/alert_store.hpp"

#include <gtest/gtest.h>

#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/secretbox_testing.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/pg/error.hpp"
#include "internal/platform/text/time.hpp"
#include "test/support/console_db_testing.hpp"

namespace pellomar::authifadapter {
namespace {

using testing::testKey;

// Seeds two tenants, so that each test can check what one of them sees of the other's rows. All
// sealing and opening goes through the one box_, which is why values written by insert can be read
// by get.
class AlertStoreTest : public test::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the
    // seeding would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    tenant_ = seed_tenant();
    other_ = seed_tenant();
  }
  // A new store per call is enough, as its only member is the pool; state carried from one call to
  // the next is in the database.
  AlertStore store() { return AlertStore(pool()); }

  // Sets three of the four credentials to texts that are easy to search for. The URL has a port, a
  // path and a query, so the display form has something to leave out.
  alertChannel webhook(const UUID& tenant) {
    alertChannel c;
    c.TenantID = tenant;
    c.Name = "Hook";
    c.Type = "webhook";
    c.WebhookURL = "https://hooks.example:8443/t/abc123?sig=x";
    c.WebhookSecret = "s3cr3t";
    c.WebhookPreset = "pagerduty";
    c.PagerDutyRoutingKey = "R0UTE";
    return c;
  }
  // Covers the fourth credential, the SMTP password. The preset is emptied on purpose, to send it
  // through the fallback to "generic".
  alertChannel email(const UUID& tenant) {
    alertChannel c;
    c.TenantID = tenant;
    c.Name = "Mail";
    c.Type = "email";
    c.WebhookPreset = "";
    c.SMTPHost = "mail.example";
    c.SMTPPort = 587;
    c.SMTPUser = "ops";
    c.SMTPPassword = "pa55";
    c.SMTPFrom = "pm@example.test";
    c.SMTPTo = "a@example.test, b@example.test";
    return c;
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure it
  // gives 0, which the tests do not expect to name a row.
  int64_t insert(const alertChannel& c) {
    auto id = store().insertAlertChannel(ctx(), box_, c);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
  alertChannel get(int64_t id, const UUID& tenant) {
    auto c = store().getAlertChannel(ctx(), box_, id, tenant);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : alertChannel{};
  }
  // The cooldown is 30 and not the record's default of 60, so a read that returns 30 proves that
  // the column was stored.
  alertRule rule(const UUID& tenant, int64_t channel, std::string type = "backup_failed") {
    alertRule r;
    r.TenantID = tenant;
    r.Name = "Regel";
    r.RuleType = std::move(type);
    r.ChannelID = channel;
    r.CooldownMinutes = 30;
    return r;
  }
  int64_t count(const std::string& sql) { return *pool().query_value<int64_t>(ctx(), sql); }
  std::string text(const std::string& sql) { return *pool().query_value<std::string>(ctx(), sql); }

  auth::SecretBox box_{testKey(7)};
  UUID tenant_, other_;
};

// Having no rows is a success with an empty list for all three reads, not pg::ErrNoRows.
TEST_F(AlertStoreTest, EmptyTenantGetsEmptyLists) {
  auto channels = store().listAlertChannels(ctx(), box_, tenant_);
  auto rules = store().listAlertRules(ctx(), tenant_);
  auto history = store().listAlertHistory(ctx(), tenant_, 100);
  ASSERT_TRUE(channels.ok() && rules.ok() && history.ok());
  // The default channel and rules come from migrations for tenants that
  // existed then; a tenant created later has none.
  EXPECT_TRUE(channels->empty());
  EXPECT_TRUE(rules->empty());
  EXPECT_TRUE(history->empty());
}

// Follows the credentials through the round trip: opened by get, sealed in the table, absent from
// the list, and bound to their tenant.
TEST_F(AlertStoreTest, ChannelsReadBackWithCredentialsOpenedAndSealedAtRest) {
  const int64_t hook = insert(webhook(tenant_));
  const int64_t mail = insert(email(tenant_));

  const alertChannel h = get(hook, tenant_);
  EXPECT_EQ(h.WebhookURL, "https://hooks.example:8443/t/abc123?sig=x");
  EXPECT_EQ(h.WebhookSecret, "s3cr3t");
  EXPECT_EQ(h.WebhookPreset, "pagerduty");
  EXPECT_EQ(h.PagerDutyRoutingKey, "R0UTE");
  EXPECT_TRUE(h.HasWebhookSecret);
  EXPECT_TRUE(h.HasRoutingKey);
  const alertChannel m = get(mail, tenant_);
  EXPECT_EQ(m.SMTPPassword, "pa55");
  EXPECT_EQ(m.SMTPTo, "a@example.test, b@example.test");
  EXPECT_EQ(m.SMTPPort, 587);
  EXPECT_EQ(m.WebhookPreset, "generic");  // an e-mail channel keeps the default preset

  // No credential is in the table in the clear.
  EXPECT_EQ(count("SELECT count(*) FROM alert_channels WHERE webhook_url LIKE '%hooks.example%' OR "
                  "webhook_secret = 's3cr3t' OR smtp_password = 'pa55' OR pagerduty_routing_key = 'R0UTE'"),
            0);
  // The count is 1 because only the webhook channel has these columns. They are NULL in the e-mail
  // channel, and LIKE on NULL does not match.
  EXPECT_EQ(count("SELECT count(*) FROM alert_channels WHERE webhook_url LIKE 'sb1:%' AND webhook_secret LIKE "
                  "'sb1:%' AND pagerduty_routing_key LIKE 'sb1:%'"),
            1);

  // The list shows the origin and whether keys are set, never the values.
  auto list = store().listAlertChannels(ctx(), box_, tenant_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // The webhook channel was inserted first, so the ascending order puts it at index 0 and the
  // e-mail channel at index 1.
  EXPECT_EQ((*list)[0].ID, hook);
  EXPECT_EQ((*list)[0].WebhookURLDisplay, "https://hooks.example:8443/…");
  EXPECT_TRUE((*list)[0].WebhookURL.empty());
  EXPECT_TRUE((*list)[0].WebhookSecret.empty());
  EXPECT_TRUE((*list)[0].PagerDutyRoutingKey.empty());
  EXPECT_TRUE((*list)[0].HasRoutingKey);
  EXPECT_TRUE((*list)[1].SMTPPassword.empty());

  // A sealed value moved to another tenant's row does not open there.
  const int64_t foreign = insert(email(other_));
  // Copies the sealed text with plain SQL, past the store. Column and key stay the same and only
  // the tenant differs, so the failure below can come from nothing but the tenant in the sealing
  // context.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE alert_channels SET smtp_password = (SELECT smtp_password FROM "
                               "alert_channels WHERE id = $1) WHERE id = $2",
                               mail, foreign)
                  .ok());
  // The read must fail as a whole; returning the channel with an empty password would hide the
  // damage.
  EXPECT_FALSE(store().getAlertChannel(ctx(), box_, foreign, other_).ok());
}

// Checked in SQL because the store's own reads turn NULL into empty or 0 and could not show the
// difference.
TEST_F(AlertStoreTest, EmptyValuesAreStoredAsNull) {
  alertChannel c;
  c.TenantID = tenant_;
  c.Name = "Leer";
  c.Type = "webhook";
  c.WebhookPreset = "";
  const int64_t id = insert(c);
  EXPECT_EQ(count(strf("SELECT count(*) FROM alert_channels WHERE id = %d AND webhook_url IS NULL AND "
                       "webhook_secret IS NULL AND smtp_host IS NULL AND smtp_port IS NULL AND smtp_user IS NULL "
                       "AND smtp_password IS NULL AND smtp_to IS NULL AND pagerduty_routing_key IS NULL AND "
                       "webhook_preset = 'generic'",
                       id)),
            1);
  // The same row through the store: NULL is back to 0, the empty text and "generic", and the Has
  // flag is false.
  const alertChannel back = get(id, tenant_);
  EXPECT_EQ(back.SMTPPort, 0);
  EXPECT_EQ(back.SMTPUser, "");
  EXPECT_EQ(back.WebhookSecret, "");
  EXPECT_FALSE(back.HasWebhookSecret);
  EXPECT_EQ(back.WebhookURLDisplay, "");
  EXPECT_EQ(back.WebhookPreset, "generic");
}

// Values without the sealed prefix are put in place by plain SQL, because the store's own writes
// seal what they are given.
TEST_F(AlertStoreTest, LegacyClearValuesReadUnchangedAndAreSealedAtTheNextWrite) {
  const int64_t id = insert(email(tenant_));
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "UPDATE alert_channels SET smtp_password = 'old-clear', webhook_secret = 'old-key', "
                               "webhook_url = 'http://legacy.example/p' WHERE id = $1",
                               id)
                  .ok());
  // None of the three texts looks sealed, so each is returned unchanged and no opening is tried.
  alertChannel c = get(id, tenant_);
  EXPECT_EQ(c.SMTPPassword, "old-clear");
  EXPECT_EQ(c.WebhookSecret, "old-key");
  EXPECT_EQ(c.WebhookURL, "http://legacy.example/p");

  c.Name = "Umbenannt";
  // Only the name was changed, yet the update writes the whole record, and that is what seals the
  // three old values.
  ASSERT_TRUE(store().updateAlertChannel(ctx(), box_, c).ok());
  // The percent signs are doubled because the text goes through strf first; the database receives
  // a single one.
  EXPECT_EQ(count(strf("SELECT count(*) FROM alert_channels WHERE id = %d AND smtp_password LIKE 'sb1:%%' AND "
                       "webhook_secret LIKE 'sb1:%%' AND webhook_url LIKE 'sb1:%%'",
                       id)),
            1);
  const alertChannel after = get(id, tenant_);
  EXPECT_EQ(after.Name, "Umbenannt");
  EXPECT_EQ(after.SMTPPassword, "old-clear");
  EXPECT_EQ(after.WebhookURL, "http://legacy.example/p");
}

// Reading another tenant's channel gives no row, and updating it gives success without effect.
TEST_F(AlertStoreTest, OtherTenantsChannelsBehaveAsMissing) {
  const int64_t id = insert(webhook(other_));
  auto got = store().getAlertChannel(ctx(), box_, id, tenant_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(pg::ErrNoRows));

  // The record combines tenant_ with the id of a channel of other_, so the WHERE clause of the
  // update matches nothing.
  alertChannel c = webhook(tenant_);
  c.ID = id;
  c.Name = "Übernahme";
  EXPECT_TRUE(store().updateAlertChannel(ctx(), box_, c).ok());
  c.ID = id + 1000;  // no row at all
  EXPECT_TRUE(store().updateAlertChannel(ctx(), box_, c).ok());
  // An OK status alone would not show that the row was spared, so the owner's copy is read back
  // and must keep its old name.
  EXPECT_EQ(get(id, other_).Name, "Hook");
}

// Tells three failures apart: a channel of another tenant, a channel that does not exist, and a
// rule that does not exist.
TEST_F(AlertStoreTest, RulesNeedAChannelOfTheirTenant) {
  const int64_t own = insert(webhook(tenant_));
  const int64_t foreign = insert(webhook(other_));

  auto refused = store().insertAlertRule(ctx(), rule(tenant_, foreign));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrAlertChannelOfAnotherTenant));
  // No row has the id 0, so the tenant check finds nothing foreign, the insert goes ahead and the
  // foreign key stops it.
  EXPECT_FALSE(store().insertAlertRule(ctx(), rule(tenant_, 0)).ok());  // foreign key
  // Both attempts together must leave the table without a rule for this tenant.
  EXPECT_EQ(count(strf("SELECT count(*) FROM alert_rules WHERE tenant_id = '%s'", tenant_.str())), 0);

  auto id = store().insertAlertRule(ctx(), rule(tenant_, own));
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The rule exists here and only the channel is foreign, so the refusal must win over the
  // not-found error.
  alertRule moved = rule(tenant_, foreign);
  moved.ID = *id;
  auto upd = store().updateAlertRule(ctx(), moved);
  ASSERT_FALSE(upd.ok());
  EXPECT_TRUE(upd.error().is(ErrAlertChannelOfAnotherTenant));

  // Type, threshold and enabled flag all differ from the inserted rule, so the list below can show
  // that each of them was written.
  alertRule changed = rule(tenant_, own, "coverage_loss");
  changed.ID = *id;
  changed.ThresholdMinutes = 15;
  changed.Enabled = false;
  ASSERT_TRUE(store().updateAlertRule(ctx(), changed).ok());
  // The channel is the tenant's own and the id is unknown, which leaves a missing rule as the only
  // reason to fail.
  changed.ID = *id + 1000;
  auto missing = store().updateAlertRule(ctx(), changed);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrAlertRuleNotFound));

  auto rules = store().listAlertRules(ctx(), tenant_);
  ASSERT_TRUE(rules.ok());
  // Still one rule: neither the refused update nor the one on the unknown id added a row.
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].ChannelID, own);
  EXPECT_EQ((*rules)[0].ChannelName, "Hook");
  EXPECT_EQ((*rules)[0].RuleType, "coverage_loss");
  EXPECT_EQ((*rules)[0].ThresholdMinutes, 15);
  EXPECT_EQ((*rules)[0].CooldownMinutes, 30);
  EXPECT_FALSE((*rules)[0].Enabled);

  // The store passes the type on as given; a check constraint in the database refuses unknown
  // ones, and its name must survive in the error message.
  auto bad = store().insertAlertRule(ctx(), rule(tenant_, own, "made_up"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("alert_rules_rule_type_check"), std::string::npos) << bad.error().message();
}

// Two rows are written from one record, the second with an error text, so that the NULL and the
// filled case appear side by side.
TEST_F(AlertStoreTest, HistoryMapsEmptyErrorsAndDeletingAChannelCascades) {
  const int64_t channel = insert(webhook(tenant_));
  auto ruleID = store().insertAlertRule(ctx(), rule(tenant_, channel));
  ASSERT_TRUE(ruleID.ok());
  alertHistoryRow h;
  h.TenantID = tenant_;
  h.RuleID = *ruleID;
  h.ChannelID = channel;
  h.RuleType = "backup_failed";
  h.ObjectRef = "db-1";
  h.Message = "Backup fehlgeschlagen";
  h.Delivered = true;
  ASSERT_TRUE(store().insertAlertHistoryFull(ctx(), h).ok());
  h.Delivered = false;
  h.Error = "HTTP 500";
  h.RetryCount = 3;
  h.DeliveryState = "discarded";
  ASSERT_TRUE(store().insertAlertHistoryFull(ctx(), h).ok());
  // Only the first row has an empty error, and it must be stored as NULL and not as an empty text.
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE error IS NULL"), 1);

  // An unknown rule is refused by the foreign key, so the list below must still have two rows.
  h.RuleID = *ruleID + 1000;
  EXPECT_FALSE(store().insertAlertHistoryFull(ctx(), h).ok());  // foreign key

  auto list = store().listAlertHistory(ctx(), tenant_, 10);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Error, "HTTP 500");  // newest first
  EXPECT_EQ((*list)[0].RetryCount, 3);
  EXPECT_EQ((*list)[0].DeliveryState, "discarded");
  // The NULL from the first row comes back as an empty text, the same state the record had when it
  // was written.
  EXPECT_EQ((*list)[1].Error, "");
  EXPECT_EQ((*list)[1].Severity, "warning");
  EXPECT_TRUE((*list)[1].Delivered);

  // Deletes with plain SQL and not with deleteAlertChannel, which shows that the schema itself
  // removes the rules and the history.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM alert_channels WHERE id = $1", channel).ok());
  EXPECT_EQ(count(strf("SELECT count(*) FROM alert_rules WHERE channel_id = %d", channel)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alert_history"), 0);
}

TEST_F(AlertStoreTest, HistoryLimitDefaultsTo100) {
  const int64_t channel = insert(webhook(tenant_));
  auto ruleID = store().insertAlertRule(ctx(), rule(tenant_, channel));
  ASSERT_TRUE(ruleID.ok());
  // Writes 105 rows in one statement, five more than the default limit, so a missing limit would
  // show as 105 instead of 100.
  ASSERT_TRUE(pool()
                  .exec_params(ctx(),
                               "INSERT INTO alert_history (tenant_id, rule_id, channel_id, rule_type, object_ref, "
                               "message) SELECT $1, $2, $3, 'backup_failed', 'db', 'm' FROM generate_series(1, 105)",
                               tenant_.str(), *ruleID, channel)
                  .ok());
  // Both 0 and a negative number must fall back to 100; passed on as they are, 0 would return
  // nothing and PostgreSQL would reject -1.
  for (int64_t limit : {0, -1}) {
    auto list = store().listAlertHistory(ctx(), tenant_, limit);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 100u) << "limit " << limit;
  }
  // A limit above the number of rows returns them all, so 100 is a default and not a ceiling.
  EXPECT_EQ(store().listAlertHistory(ctx(), tenant_, 200)->size(), 105u);
  EXPECT_TRUE(store().listAlertHistory(ctx(), other_, 0)->empty());
}

TEST(AlertBackoff, DoublesFromFiveMinutesUpToAnHour) {
  // Pairs of failed attempts and minutes. The step from 4 to 5 is where doubling, which would give
  // 80, meets the ceiling of 60. With 1000 the shift would go far past the width of an int, so the
  // early return has to catch it.
  const std::pair<int, int> cases[] = {{1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 60}, {6, 60}, {26, 60}, {1000, 60}};
  for (auto [attempts, minutes] : cases) {
    EXPECT_EQ(alertBackoff(attempts), base::kMinute * minutes) << attempts << " attempts";
  }
}

// The two rules share one channel and the object name is reused, so each check differs from the
// active cooldown in one part of the key.
TEST_F(AlertStoreTest, CooldownsPerRuleAndObject) {
  const int64_t channel = insert(webhook(tenant_));
  const int64_t r1 = *store().insertAlertRule(ctx(), rule(tenant_, channel));
  const int64_t r2 = *store().insertAlertRule(ctx(), rule(tenant_, channel, "agent_offline"));
  // A fixed time is passed to every call, so the limits can be tested to the minute without
  // waiting.
  const TimePoint t0 = *platform::text::parse_rfc3339("2026-03-01T12:00:00Z");
  auto active = [&](int64_t r, const char* object, TimePoint at) {
    auto a = store().isCooldownActive(ctx(), tenant_, r, object, at);
    EXPECT_TRUE(a.ok());
    return a.ok() && *a;
  };

  // Set at 12:00 for 30 minutes, so it ends at 12:30: active at 12:29, over at 12:30.
  ASSERT_TRUE(store().setCooldown(ctx(), tenant_, r1, "db:1", 30, t0).ok());
  EXPECT_TRUE(active(r1, "db:1", t0 + base::kMinute * 29));
  EXPECT_FALSE(active(r1, "db:1", t0 + base::kMinute * 30));  // ends at its expiry
  EXPECT_FALSE(active(r2, "db:1", t0));                       // another rule
  EXPECT_FALSE(active(r1, "db:2", t0));                       // another object
  EXPECT_FALSE(store().isCooldownActive(ctx(), other_, r1, "db:1", t0).value());

  // A second write moves the one row; a cooldown of 0 or less has ended.
  ASSERT_TRUE(store().setCooldown(ctx(), tenant_, r1, "db:1", 0, t0).ok());
  EXPECT_FALSE(active(r1, "db:1", t0));
  ASSERT_TRUE(store().setCooldown(ctx(), tenant_, r2, "db:1", -5, t0).ok());
  EXPECT_FALSE(active(r2, "db:1", t0));
  // Three writes but two rows, one for r1 and one for r2, because the second write for r1 replaced
  // the end of the first.
  EXPECT_EQ(count("SELECT count(*) FROM alert_cooldowns"), 2);

  ASSERT_TRUE(store().setCooldown(ctx(), tenant_, r1, "db:3", 60, t0).ok());
  // At 12:01 the rows that ended at 12:00 and 11:55 are deleted, while the one for db:3 runs until
  // 13:00 and stays.
  ASSERT_TRUE(store().cleanupExpiredCooldowns(ctx(), t0 + base::kMinute).ok());
  EXPECT_EQ(count("SELECT count(*) FROM alert_cooldowns"), 1);
  EXPECT_TRUE(active(r1, "db:3", t0 + base::kMinute));
}

// Takes one entry through its whole life: queued, due, pushed back, due again, deleted. The times
// are counted from 12:00.
TEST_F(AlertStoreTest, RetryQueue) {
  const int64_t channel = insert(webhook(tenant_));
  alertRule r = rule(tenant_, channel);
  r.ID = *store().insertAlertRule(ctx(), r);
  const TimePoint t0 = *platform::text::parse_rfc3339("2026-03-01T12:00:00Z");
  // Lists what is due at a given time, so each check can pick its moment on either side of a
  // limit.
  auto due = [&](TimePoint at) {
    auto d = store().listDuePendingDeliveries(ctx(), 50, at);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : std::vector<pendingDelivery>{};
  };

  ASSERT_TRUE(store().upsertPendingDelivery(ctx(), tenant_, r, channel, "db:1", "Betreff", "erste", t0).ok());
  // A second failure of the same alert keeps the first entry as it is.
  ASSERT_TRUE(
      store().upsertPendingDelivery(ctx(), tenant_, r, channel, "db:1", "Betreff", "zweite", t0 + base::kMinute).ok());
  // The entry is found at once, long before it is due, since the check does not look at time.
  EXPECT_TRUE(store().hasPendingDelivery(ctx(), tenant_, r.ID, "db:1").value());
  EXPECT_FALSE(store().hasPendingDelivery(ctx(), tenant_, r.ID, "db:2").value());

  // At 12:04 nothing is due yet; at 12:05 the entry is, because the limit itself counts as due.
  EXPECT_TRUE(due(t0 + base::kMinute * 4).empty());
  auto first = due(t0 + base::kMinute * 5);
  ASSERT_EQ(first.size(), 1u);
  // The first text proves that the second call changed nothing. Had it replaced the entry, the
  // retry time would have moved to 12:06 and the list at 12:05 would be empty.
  EXPECT_EQ(first[0].Message, "erste");
  EXPECT_EQ(first[0].Subject, "Betreff");
  EXPECT_EQ(first[0].RuleType, "backup_failed");
  EXPECT_EQ(first[0].Attempts, 1);
  EXPECT_EQ(first[0].TenantID, tenant_);
  // 24 hours from the first failure, not from the second call a minute later.
  EXPECT_EQ(first[0].ExpiresAt, t0 + base::kHour * 24);

  const TimePoint t1 = t0 + base::kMinute * 5;
  // The second attempt fails at 12:05, and the wait for two attempts is 10 minutes, so the entry
  // is absent at 12:14 and back at 12:15.
  ASSERT_TRUE(store().updatePendingDeliveryBackoff(ctx(), first[0].ID, 2, t1).ok());
  EXPECT_TRUE(due(t1 + base::kMinute * 9).empty());
  auto second = due(t1 + base::kMinute * 10);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Attempts, 2);

  ASSERT_TRUE(store().deletePendingDelivery(ctx(), first[0].ID).ok());
  EXPECT_FALSE(store().hasPendingDelivery(ctx(), tenant_, r.ID, "db:1").value());

  // Deleting the rule takes its queue entries and cooldowns with it.
  ASSERT_TRUE(store().upsertPendingDelivery(ctx(), tenant_, r, channel, "db:9", "S", "M", t0).ok());
  ASSERT_TRUE(store().setCooldown(ctx(), tenant_, r.ID, "db:9", 60, t0).ok());
  // Plain SQL again, so the two counts below show the cascade from the rule and not the work of
  // deleteAlertRule.
  ASSERT_TRUE(pool().exec_params(ctx(), "DELETE FROM alert_rules WHERE id = $1", r.ID).ok());
  EXPECT_EQ(count("SELECT count(*) FROM alert_pending_deliveries"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alert_cooldowns"), 0);
}

// Sixty entries against a limit of 50: if those of the disabled channel were listed, they would
// fill the whole result and the working channel's entry would not appear.
TEST_F(AlertStoreTest, DisabledChannelsEntriesHoldBackNoOtherUntilTheyExpire) {
  alertChannel off = webhook(tenant_);
  off.Enabled = false;
  const int64_t offID = insert(off);
  const int64_t onID = insert(webhook(other_));
  alertRule offRule = rule(tenant_, offID);
  offRule.ID = *store().insertAlertRule(ctx(), offRule);
  alertRule onRule = rule(other_, onID);
  onRule.ID = *store().insertAlertRule(ctx(), onRule);
  const TimePoint t0 = *platform::text::parse_rfc3339("2026-03-01T12:00:00Z");
  // The object differs in each round because the queue keeps one entry per tenant, rule and
  // object; with one name there would be a single row.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store().upsertPendingDelivery(ctx(), tenant_, offRule, offID, strf("db:%d", i), "S", "M", t0).ok());
  }
  // Queued last, so the most overdue sixty are all the disabled channel's.
  ASSERT_TRUE(store().upsertPendingDelivery(ctx(), other_, onRule, onID, "db:x", "S", "M", t0 + base::kMinute).ok());

  // At 13:00 all 61 entries are due and none has expired, so only the enabled channel's one passes
  // the filter.
  auto now = store().listDuePendingDeliveries(ctx(), 50, t0 + base::kHour);
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ((*now)[0].ChannelID, onID);

  // Once expired they are listed again, so that a pass can give them up.
  auto later = store().listDuePendingDeliveries(ctx(), 50, t0 + base::kHour * 25);
  ASSERT_TRUE(later.ok());
  // At 13:00 the next day all 61 have expired and match, so the limit cuts the list to 50. The
  // disabled channel's entries were due at 12:05, a minute before the other, and therefore come
  // first.
  ASSERT_EQ(later->size(), 50u);
  EXPECT_EQ((*later)[0].ChannelID, offID);
}

}  // namespace
}  // namespace pellomar::authifadapter
