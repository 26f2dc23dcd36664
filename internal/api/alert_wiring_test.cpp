// The composed console hands the rules that other features raise to the
// alert worker's evaluators: the job watchdog's time-outs reach the
// job_timed_out evaluator and go out through the alerts feature's firing.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/api/alerts/alerts_routes.hpp"
#include "internal/api/jobs/jobs_routes.hpp"
#include "internal/api/server_testing.hpp"
#include "internal/auth/secretbox.hpp"
#include "internal/authifadapter/alert_store.hpp"
#include "internal/authifadapter/job_store.hpp"

namespace pellomar::api {
namespace {

using platform::id::UUID;

class AlertWiring : public testing::ConsoleTest {};

// Runs the whole path from a timed-out row in the database to the delivered text, with only the
// last step, the delivery, replaced.
TEST_F(AlertWiring, TheWatchdogsTimeOutsReachTheJobTimedOutEvaluator) {
  const UUID tenant = seed("admin@example.com", "admin").tenant;
  // Removes the rules already there, so that the one created below is the only one that can send.
  exec("DELETE FROM alert_rules");
  alertChannel c;
  c.TenantID = tenant;
  c.Name = "Hook";
  c.Type = "webhook";
  alertRule r;
  r.TenantID = tenant;
  r.Name = "Zeit";
  r.RuleType = "job_timed_out";
  r.ChannelID = *core().svc().alerts().insertAlertChannel(ctx(), **core().secretBox(), c);
  ASSERT_TRUE(core().svc().alerts().insertAlertRule(ctx(), r).ok());
  std::mutex mu;
  std::vector<std::string> sent;
  // Records each message instead of calling the webhook. mu guards sent both here and in the
  // checks below.
  server_->alerts().setDeliver(
      [&](const Context&, std::string_view subject, std::string_view message, const alertChannel&) {
        std::lock_guard lock(mu);
        sent.push_back(std::string(subject) + "|" + std::string(message));
        return Status();
      });
  const UUID db = value<UUID>(
      "INSERT INTO databases (tenant_id, name, engine) VALUES ($1, 'app', 'postgresql') RETURNING id", tenant);
  // Of the job kinds the evaluator reads, only the base backup gets a timed-out row, which is why
  // exactly one message is expected.
  exec(
      "INSERT INTO pitr_basebackups (tenant_id, database_id, status, completed_at) VALUES ($1, $2, 'timed_out', now())",
      tenant, db);

  server_->jobs().fireJobTimeoutAlerts(ctx(), {tenant});
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 1u);
  // The text is cut before " (Job " because what follows differs from run to run.
  EXPECT_EQ(sent[0].substr(0, sent[0].find(" (Job ")),
            "[Pellomar] Job-Zeitüberschreitung: app|Job-Zeitüberschreitung fehlgeschlagen: app");
}

}  // namespace
}  // namespace pellomar::api
