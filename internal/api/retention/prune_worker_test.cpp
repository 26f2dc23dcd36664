// The retention worker on a fake clock: its settings, when its cycles run,
// and what a cycle does on a standby and when the tenants cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/api/retention/retention_testing.hpp"
#include "internal/platform/base/log_testing.hpp"

namespace pellomar::api {
namespace {

using namespace std::chrono_literals;
using platform::id::UUID;

// Drives the retention worker's cycles on a fake clock and judges them by what they leave behind:
// audit_log rows, a stray artifact file and captured log lines. SetUp hands the fixture's clock to
// the core, so a started worker runs a cycle only when a test moves time forward, while a direct
// call to runRetentionPrune runs one at once. advance moves the clock and then waits for a waiter
// on it, which gives the worker time to finish the due cycle before the database is read.
class PruneWorker : public testing::RetentionTest {
 protected:
  void SetUp() override {
    RetentionTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // core() would be used after a failed setup.
    if (HasFatalFailure()) return;
    core().setClock(clock_);
  }
  // A run writes its entry even when there is nothing to prune, so the count tells how many runs
  // the tenant has had.
  int64_t pruneEntries() {
    return value<int64_t>("SELECT count(*) FROM audit_log WHERE tenant_id = $1 AND action = 'retention.prune'", tenant);
  }
  void advance(Duration d) {
    clock_.advance(d);
    ASSERT_TRUE(clock_.await_waiters(1, 20s));
  }
  // An unreferenced artifact file two days old below the console storage
  // directory.
  std::string strayArtifact() {
    // The random id belongs to no backup row, which makes the file a case for the orphan sweep
    // rather than for the prune run.
    const std::string p = artifactIn(consoleDir, *UUID::random());
    touchAt(p, clock_.now() - 48h);
    return p;
  }
  static bool logged(platform::base::testing::LogCapture& log, std::string_view part) {
    for (const auto& l : log.lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  FakeClock clock_{real_clock().now()};
};

// "No" and " FALSE " switch the worker off, so case and surrounding blanks do not matter, but
// "off" leaves it on. An interval that is zero, negative or unreadable becomes one hour, while
// "30m" is kept.
TEST_F(PruneWorker, TheSettingsSwitchItOffOrFallBackToAnHour) {
  const struct {
    std::map<std::string, std::string> env;
    const char* line;
  } cases[] = {
      {{{"RETENTION_PRUNE_ENABLED", "No"}}, "[retention-worker] disabled (RETENTION_PRUNE_ENABLED=0)"},
      {{{"RETENTION_PRUNE_ENABLED", " FALSE "}}, "[retention-worker] disabled (RETENTION_PRUNE_ENABLED=0)"},
      {{{"RETENTION_PRUNE_ENABLED", "off"}}, "[retention-worker] enabled, interval=1h0m0s"},
      {{{"RETENTION_PRUNE_INTERVAL", "0"}}, "[retention-worker] enabled, interval=1h0m0s"},
      {{{"RETENTION_PRUNE_INTERVAL", "-5m"}}, "[retention-worker] enabled, interval=1h0m0s"},
      {{{"RETENTION_PRUNE_INTERVAL", "hourly"}}, "[retention-worker] enabled, interval=1h0m0s"},
      {{{"RETENTION_PRUNE_INTERVAL", "30m"}}, "[retention-worker] enabled, interval=30m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto env = c.env;
    config::Config cfg = config::Load(
        [&env](std::string_view k) {
          auto it = env.find(std::string(k));
          return it == env.end() ? std::string() : it->second;
        },
        [] { return std::string("host"); });
    auto core = makeCore(cfg);
    ASSERT_NE(core, nullptr);
    platform::base::testing::LogCapture log;
    auto [wctx, cancel] = ctx().with_cancel();
    {
      // The inner scope destroys the routes, and so joins the worker, while the core and the log
      // capture it may use still exist.
      RetentionRoutes routes(*core, pitr::NewBasebackupStore(pool()));
      routes.StartRetentionPruneWorker(wctx);
      // The line is logged on the calling thread before the worker is started, so no waiting is
      // needed.
      EXPECT_TRUE(logged(log, c.line));
      cancel.cancel();
    }
  }
}

// The first cycle is due at 119 s + 1 s = 120 s. The second comes at 3600 s from the start, not an
// hour after the first, and the third at 7200 s.
TEST_F(PruneWorker, CyclesComeAtTwoMinutesThenOnTheHourlyGrid) {
  auto [wctx, cancel] = ctx().with_cancel();
  feature().StartRetentionPruneWorker(wctx);
  // The worker must be waiting before time moves, or its first delay would be counted from a later
  // moment.
  ASSERT_TRUE(clock_.await_waiters(1, 20s));
  advance(119s);
  EXPECT_EQ(pruneEntries(), 0);
  advance(1s);
  EXPECT_EQ(pruneEntries(), 1);
  advance(1h - 2min - 1s);
  EXPECT_EQ(pruneEntries(), 1);
  advance(1s);  // one hour after the start
  EXPECT_EQ(pruneEntries(), 2);
  advance(1h);
  EXPECT_EQ(pruneEntries(), 3);
  cancel.cancel();
}

TEST_F(PruneWorker, AStandbyDoesNothing) {
  const std::string stray = strayArtifact();
  core().SetHA(std::make_shared<testing::FixedElection>(false));
  platform::base::testing::LogCapture log;
  feature().runRetentionPrune(ctx());
  EXPECT_EQ(pruneEntries(), 0);
  EXPECT_TRUE(present(stray));
  EXPECT_TRUE(log.lines().empty());

  // The same stray file now disappears, which shows that it survived the first call for want of
  // leadership and not because the sweep would pass it over.
  core().SetHA(std::make_shared<testing::FixedElection>(true));
  feature().runRetentionPrune(ctx());
  EXPECT_EQ(pruneEntries(), 1);
  EXPECT_FALSE(present(stray));
  EXPECT_TRUE(logged(log, "[retention-worker] cycle complete, tenants=1"));
}

TEST_F(PruneWorker, AFailingTenantListingSkipsTheSweep) {
  const std::string stray = strayArtifact();
  // With the table renamed the tenant listing fails, and the cycle returns before both the prune
  // runs and the sweep.
  exec("ALTER TABLE tenants RENAME TO tenants_elsewhere");
  platform::base::testing::LogCapture log;
  feature().runRetentionPrune(ctx());
  exec("ALTER TABLE tenants_elsewhere RENAME TO tenants");
  EXPECT_TRUE(logged(log, "[retention-worker] list tenants: "));
  EXPECT_TRUE(present(stray));
  EXPECT_EQ(pruneEntries(), 0);

  // With the table back, the next cycle removes the file, so a failed listing costs one cycle and
  // no more.
  feature().runRetentionPrune(ctx());
  EXPECT_FALSE(present(stray));
}

}  // namespace
}  // namespace pellomar::api
