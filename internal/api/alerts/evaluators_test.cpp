// The rule evaluators over a migrated database with a scripted delivery:
// a pass fires only for the rule's own tenant, a late pass reads from the
// rule's mark, and the anomaly rule records, holds, audits and fires once
// per data point, also when the hold cannot be written.
#include <gtest/gtest.h>

#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/core/core_testing.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/anomaly_store.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;

// Runs the evaluators on a real database but ends each alert in sent_, so a test reads back who
// was told what. Two tenants exist from the start, to show that one tenant's data does not reach
// the other's rules.
class AlertEvaluators : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function; without this check the
    // lines below would run on a half-built core.
    if (HasFatalFailure()) return;
    alerts_ = std::make_unique<AlertsRoutes>(core());
    // The scripted delivery reports success, so an alert also gets its history row and its
    // cooldown, as after a real send.
    alerts_->setDeliver(
        [this](const Context&, std::string_view subject, std::string_view message, const alertChannel& c) {
          std::lock_guard lock(mu_);
          sent_.push_back(c.Name + "|" + std::string(subject) + "|" + std::string(message));
          return Status();
        });
    a_ = seed("a@example.com", "admin").tenant;
    b_ = seed("b@example.com", "admin").tenant;
    // The schema seeds default rules per tenant; these tests bring their own.
    exec("DELETE FROM alert_rules");
  }
  void TearDown() override {
    // The routes were built on core(), so they must be gone before the base class takes it down.
    alerts_.reset();
    CoreTest::TearDown();
  }
  const authifadapter::AlertStore& store() { return core().svc().alerts(); }
  // Stores a channel and a rule that points to it. The channel's name starts each line in sent_,
  // which is how a test tells which rule fired. The returned rule carries its new ID, so it can be
  // changed and handed to updateAlertRule.
  alertRule rule(const UUID& tenant, const std::string& type, const std::string& channel) {
    alertChannel c;
    c.TenantID = tenant;
    c.Name = channel;
    c.Type = "webhook";
    alertRule r;
    r.TenantID = tenant;
    r.Name = type;
    r.RuleType = type;
    r.ChannelID = *store().insertAlertChannel(ctx(), **core().secretBox(), c);
    r.ID = *store().insertAlertRule(ctx(), r);
    return r;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int64_t count(const std::string& sql) { return value<int64_t>(sql); }

  std::unique_ptr<AlertsRoutes> alerts_;
  UUID a_, b_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// Tenant a has a failed backup and a rule for it. Tenant b has the same rule but no failed backup,
// and a failed drill whose rule is switched off. A second alert would mean that b's rule read a's
// row or that the disabled rule ran.
TEST_F(AlertEvaluators, APassFiresForTheRulesOwnTenantOnly) {
  rule(a_, "backup_failed", "A");
  rule(b_, "backup_failed", "B");
  alertRule off = rule(b_, "drill_failed", "B-off");
  off.Enabled = false;
  ASSERT_TRUE(store().updateAlertRule(ctx(), off).ok());
  // Ten minutes ago lies within the last hour, the span a rule without a mark reads. The ID is
  // fixed because the message and the object reference are checked against it.
  exec(
      "INSERT INTO backup_requests (request_id, tenant_id, database_name, status, completed_at) "
      "VALUES ('5f0c1d2e-0000-4000-8000-000000000001', $1, 'shop', 'failed', now() - interval '10 minutes')",
      a_);
  exec(
      "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, completed_at) "
      "VALUES (gen_random_uuid(), $1, 'shop', 'failed', now() - interval '10 minutes')",
      b_);
  alerts_->evaluateAllTenants(ctx());
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u) << ::testing::PrintToString(s);
  EXPECT_EQ(s[0].substr(0, s[0].find(" (Request")),
            "A|[Pellomar] Backup fehlgeschlagen: shop|Backup fehlgeschlagen: shop");
  // The message shows only the first eight digits of the ID; the history's object_ref keeps all of
  // it.
  EXPECT_NE(s[0].find("(Request 5f0c1d2e, "), std::string::npos) << s[0];
  EXPECT_EQ(count("SELECT count(*) FROM alert_history WHERE object_ref = "
                  "'backup:5f0c1d2e-0000-4000-8000-000000000001'"),
            1);
  // The cooldown holds back the same failure in the next pass.
  alerts_->evaluateAllTenants(ctx());
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(AlertEvaluators, ALatePassReadsFromTheRulesMark) {
  const alertRule r = rule(a_, "backup_failed", "A");
  exec(
      "INSERT INTO backup_requests (tenant_id, database_name, status, completed_at) "
      "VALUES ($1, 'two-hours', 'failed', now() - interval '2 hours')",
      a_);
  // Without a mark the window is the last hour.
  alerts_->evaluateAllTenants(ctx());
  EXPECT_TRUE(sent().empty());
  // The mark moves to about now although nothing was found, so the next pass starts where this one
  // ended.
  EXPECT_EQ(count("SELECT count(*) FROM alert_rules WHERE evaluated_until > now() - interval '1 minute'"), 1);

  // A console that was down for three hours reads the whole span.
  exec("UPDATE alert_rules SET evaluated_until = now() - interval '3 hours'");
  alerts_->evaluateAllTenants(ctx());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_NE(sent()[0].find("two-hours"), std::string::npos);

  // A failed query keeps the mark, so the span is read again.
  exec("UPDATE alert_rules SET evaluated_until = now() - interval '3 hours'");
  // A backup_failed rule also reads base backups, so this one missing table is enough to make its
  // pass fail.
  exec("ALTER TABLE pitr_basebackups RENAME TO pitr_basebackups_away");
  alerts_->evaluateAllTenants(ctx());
  exec("ALTER TABLE pitr_basebackups_away RENAME TO pitr_basebackups");
  // A mark moved on by the failed pass would be about now and would not match; one still three
  // hours old does.
  EXPECT_EQ(count("SELECT count(*) FROM alert_rules WHERE evaluated_until < now() - interval '2 hours'"), 1);

  // A change of the rule's type clears its mark.
  alertRule changed = r;
  changed.RuleType = "drill_failed";
  ASSERT_TRUE(store().updateAlertRule(ctx(), changed).ok());
  EXPECT_EQ(count("SELECT count(*) FROM alert_rules WHERE evaluated_until IS NULL"), 1);
}

// Each of six tables gets one timed-out and one failed row, twelve in all, but only two rules
// exist. job_timed_out takes the six timed-out rows and pitr_failed the failed rows of the two
// PITR tables: eight alerts.
TEST_F(AlertEvaluators, JobRulesNameEachKindUnderItsOwnObject) {
  rule(a_, "job_timed_out", "T");
  rule(a_, "pitr_failed", "P");
  const UUID db = value<UUID>(
      "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'app', 'postgresql') "
      "RETURNING id",
      a_);
  for (const char* status : {"timed_out", "failed"}) {
    const std::string st = status;
    exec("INSERT INTO backup_requests (tenant_id, database_name, status, completed_at) VALUES ($1, 'app', $2, now())",
         a_, st);
    exec(
        "INSERT INTO drill_runs (drill_id, tenant_id, database_name, status, completed_at) "
        "VALUES (gen_random_uuid(), $1, 'app', $2, now())",
        a_, st);
    exec(
        "INSERT INTO pitr_jobs (tenant_id, database_name, target_time, status, updated_at) "
        "VALUES ($1, 'app', now(), $2, now())",
        a_, st);
    // Its own database name tells the MySQL job apart, since pitr_failed files both PITR kinds
    // under 'pitr'.
    exec(
        "INSERT INTO mysql_pitr_restore_jobs (tenant_id, database_name, target_time, status, updated_at) "
        "VALUES ($1, 'shop', now(), $2, now())",
        a_, st);
    exec(
        "INSERT INTO restore_to_db_jobs (tenant_id, database_name, target_name, status, completed_at) "
        "VALUES ($1, 'app', 'app_copy', $2, now())",
        a_, st);
    exec("INSERT INTO pitr_basebackups (tenant_id, database_id, status, completed_at) VALUES ($1, $2, $3, now())", a_,
         db, st);
  }
  alerts_->evaluateAlertRules(ctx(), a_);
  // Object references and messages hold generated IDs, so split_part keeps only the kind before
  // ':' and the text before ' ('. The sort makes the order of firing irrelevant.
  const std::string prefixes = value<std::string>(
      "SELECT string_agg(t, ', ' ORDER BY t) FROM (SELECT rule_type || ' ' || split_part(object_ref, ':', 1) || "
      "' ' || split_part(message, ' (', 1) AS t FROM alert_history) h");
  EXPECT_EQ(prefixes,
            "job_timed_out backup Job-Zeitüberschreitung fehlgeschlagen: app, "
            "job_timed_out basebackup Job-Zeitüberschreitung fehlgeschlagen: app, "
            "job_timed_out drill Job-Zeitüberschreitung fehlgeschlagen: app, "
            "job_timed_out mysql-pitr Job-Zeitüberschreitung fehlgeschlagen: shop, "
            "job_timed_out pitr Job-Zeitüberschreitung fehlgeschlagen: app, "
            "job_timed_out restore-to-db Job-Zeitüberschreitung fehlgeschlagen: app_copy, "
            "pitr_failed pitr PITR-Restore fehlgeschlagen fehlgeschlagen: app, "
            "pitr_failed pitr PITR-Restore fehlgeschlagen fehlgeschlagen: shop");
}

// Four sizes give the baseline: sorted 990, 1000, 1004, 1010, so the median is 1002; the distances
// from it are 12, 2, 2, 8, so their median, the MAD, is 5. The fifth backup, of 50000, is the
// outlier the tests expect to be found.
class BackupAnomaly : public AlertEvaluators {
 protected:
  void SetUp() override {
    AlertEvaluators::SetUp();
    if (HasFatalFailure()) return;
    db_ = value<UUID>(
        "INSERT INTO databases (tenant_id, name, engine, anomaly_detection_enabled) "
        "VALUES ($1, 'app', 'postgresql', true) RETURNING id",
        a_);
    // A steady stream, then a backup fifty times the size.
    int hours = 6;
    for (int64_t size : {1000, 1010, 990, 1004}) {
      // Completed six, five, four and three hours ago in turn, so the steady stream ends before
      // the outlier.
      exec(
          "INSERT INTO backups (tenant_id, database_id, status, size_bytes, completed_at) "
          "VALUES ($1, $2, 'success', $3, now() - make_interval(hours => $4))",
          a_, db_, size, hours--);
    }
    exec(
        "INSERT INTO backups (tenant_id, database_id, status, size_bytes, completed_at) "
        "VALUES ($1, $2, 'success', 50000, now() - interval '10 minutes')",
        a_, db_);
  }
  UUID db_;
};

// Both rules of tenant a see the same outlier in both passes, four chances to fire. The first to
// find it records the event, and that record holds back the second rule too, which a cooldown kept
// per rule would not do. Tenant b has no backups to judge.
TEST_F(BackupAnomaly, TwoRulesRecordHoldAuditAndFireOnce) {
  rule(a_, "backup_anomaly", "first");
  rule(a_, "backup_anomaly", "second");
  rule(b_, "backup_anomaly", "other");
  alerts_->evaluateAllTenants(ctx());
  alerts_->evaluateAllTenants(ctx());
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u) << ::testing::PrintToString(s);
  // rfind at position 0 is a prefix test. What follows is the last clean point, which differs from
  // run to run.
  EXPECT_EQ(s[0].rfind("first|[Pellomar] Backup-Anomalie: app|Anomalie auf dem Backup-Strom: app — Backup-Größe: "
                       "beobachtet 50000, Median 1002, MAD 5 (Faktor 4.0x) — letzter sauberer Punkt vor dem "
                       "Ereignis: ",
                       0),
            0u)
      << s[0];
  EXPECT_EQ(count("SELECT count(*) FROM backup_anomaly_events WHERE signal = 'backup_size'"), 1);
  // Together with the line above: one event, and none for another signal.
  EXPECT_EQ(count("SELECT count(*) FROM backup_anomaly_events"), 1);
  EXPECT_TRUE(value<bool>("SELECT legal_hold FROM databases WHERE id = $1", db_));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup_anomaly_detected' AND actor IS NULL AND "
                  "details->>'database_name' = 'app' AND details->'signals' = '[\"backup_size\"]'::jsonb"),
            1);
  // The page's view of the same database.
  const auto status = authifadapter::AnomalyStore(pool()).anomalyStatusForDB(ctx(), "postgresql", a_, db_);
  EXPECT_TRUE(status.HasAnomaly);
  EXPECT_TRUE(status.LastCleanOK);
  EXPECT_EQ(status.Signals, std::vector<std::string>{"backup_size"});
}

TEST_F(BackupAnomaly, AFailedHoldStillAuditsAndFires) {
  rule(a_, "backup_anomaly", "first");
  exec(
      "CREATE FUNCTION refuse_hold() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'hold refused'; END$$");
  // Raises on a statement that sets legal_hold, so just the hold fails while the event, the audit
  // entry and the alert can still be written.
  exec(
      "CREATE TRIGGER refuse_hold BEFORE UPDATE OF legal_hold ON databases FOR EACH ROW EXECUTE FUNCTION "
      "refuse_hold()");
  alerts_->evaluateAllTenants(ctx());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_FALSE(value<bool>("SELECT legal_hold FROM databases WHERE id = $1", db_));
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup_anomaly_detected'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM backup_anomaly_events"), 1);
  // The finding is recorded: no later pass holds, audits or fires for it.
  alerts_->evaluateAllTenants(ctx());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action = 'backup_anomaly_detected'"), 1);
}

}  // namespace
}  // namespace pellomar::api
