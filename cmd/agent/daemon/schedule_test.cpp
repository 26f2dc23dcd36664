#include "cmd/agent/daemon/schedule.hpp"

#include <gtest/gtest.h>

#include "cmd/agent/daemon/daemon_testing.hpp"
#include "internal/platform/text/time.hpp"

namespace pellomar::agent::daemon {
namespace {

using testing::ScriptedRandom;

TEST(InitialBackupDelay, IsDrawnBelowTheSplayCappedByTheInterval) {
  struct Case {
    Duration splay, interval;
    std::deque<uint64_t> draws;
    Duration want;
  };
  const Duration h = base::kHour, m = base::kMinute;
  const Case cases[] = {
      {Duration::zero(), h, {5}, Duration::zero()},
      {-m, h, {5}, Duration::zero()},
      {m * 5, h, {12345}, Duration(12345)},
      // Values at or above the bound are drawn again, not folded into it.
      {Duration(10), h, {10, 15, 9}, Duration(9)},
      // The splay is capped at a smaller interval, not at a zero one.
      {h * 2, m * 30, {uint64_t(m.count() * 30) - 1}, m * 30 - Duration(1)},
      {h * 2, m * 30, {uint64_t(m.count() * 30), 7}, Duration(7)},
      {m, Duration::zero(), {uint64_t(m.count()) - 1}, m - Duration(1)},
      // A failing source gives no delay.
      {m, h, {}, Duration::zero()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::duration_string(c.splay) + " / " + base::duration_string(c.interval));
    link::Config cfg;
    cfg.BackupSplay = c.splay;
    cfg.BackupInterval = c.interval;
    ScriptedRandom random(c.draws);
    EXPECT_EQ(initialBackupDelay(cfg, random), c.want);
  }
}

TEST(TopOfHour, WaitsUntilTheNextFullUTCHour) {
  auto at = [](const char* t) { return *platform::text::parse_rfc3339(t); };
  EXPECT_EQ(durationUntilNextHour(at("2026-03-01T02:50:00Z")), base::kMinute * 10);
  EXPECT_EQ(durationUntilNextHour(at("2026-03-01T03:00:00Z")), base::kHour);
  EXPECT_EQ(durationUntilNextHour(at("2026-03-01T03:59:59.5Z")), base::milliseconds(500));
  // Offsets do not move the boundaries: they are whole UTC hours.
  EXPECT_EQ(durationUntilNextHour(at("2026-03-01T03:10:00+05:30")), base::kMinute * 20);
  EXPECT_EQ(utcHour(at("2026-03-01T23:59:59Z")), 23);
  EXPECT_EQ(utcHour(at("2026-03-02T00:00:00Z")), 0);
  EXPECT_EQ(utcHour(at("2026-03-01T03:10:00+05:30")), 21);
}

}  // namespace
}  // namespace pellomar::agent::daemon
