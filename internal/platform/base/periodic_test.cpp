#include "internal/platform/base/periodic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace pellomar {
namespace {

namespace b = platform::base;

// Drives a worker on a fake clock and records the (fake) times of its cycles.
class Harness {
 public:
  // cost(i) is how long the i-th cycle (from 0) takes on the fake clock.
  explicit Harness(
      b::PeriodicOptions opts, std::function<Duration(size_t)> cost = [](size_t) { return Duration(0); },
      std::function<bool()> gate = nullptr)
      : clock_(TimePoint(b::seconds(0))) {
    auto [ctx, cancel] = Context::background().with_cancel();
    cancel_ = cancel;
    thread_ = b::start_periodic(ctx, clock_, opts, std::move(gate), [this, cost](const Context&) {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(clock_.now() - TimePoint(b::seconds(0)));
      // The cycle's own duration moves the fake clock, as real work would.
      const Duration d = cost(runs_.size() - 1);
      if (d.count() > 0) clock_.advance(d);
    });
  }
  ~Harness() {
    cancel_();
    thread_.join();
  }
  // Advances in steps, waiting each time until the worker sleeps again.
  void run_until(Duration t, Duration step = b::seconds(1)) {
    while (clock_.now() - TimePoint(b::seconds(0)) < t) {
      ASSERT_TRUE(clock_.await_waiters(1, b::seconds(10)));
      clock_.advance(step);
    }
    ASSERT_TRUE(clock_.await_waiters(1, b::seconds(10)));
  }
  std::vector<long> runs_s() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<long> out;
    for (auto d : runs_) out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return out;
  }
  b::FakeClock& clock() { return clock_; }

 private:
  b::FakeClock clock_;
  Canceler cancel_;
  std::mutex mu_;
  std::vector<Duration> runs_;
  std::jthread thread_;
};

TEST(Periodic, GridCountsFromStart) {
  // An alert-style worker: first after 60 s, then at 120, 240, 360 s.
  Harness h({b::seconds(60), b::seconds(120), false});
  h.run_until(b::seconds(400));
  EXPECT_EQ(h.runs_s(), (std::vector<long>{60, 120, 240, 360}));
}

TEST(Periodic, GridCountsFromFirstCycleEnd) {
  // The export style: 30 s, then every 30 s after the first cycle, which
  // itself takes 10 s.
  Harness h({b::seconds(30), b::seconds(30), true}, [](size_t) { return b::seconds(10); });
  h.run_until(b::seconds(115));
  EXPECT_EQ(h.runs_s(), (std::vector<long>{30, 70, 100}));
}

TEST(Periodic, LongCycleKeepsOneTickAndDropsTheRest) {
  // Interval 10 s; the first cycle takes 25 s (10..35). Ticks at 20 and 30
  // fell due meanwhile: one runs at once at 35, the other is dropped, and the
  // grid goes on at 40.
  Harness h({b::seconds(10), b::seconds(10), false}, [](size_t i) { return i == 0 ? b::seconds(25) : Duration(0); });
  h.run_until(b::seconds(60));
  EXPECT_EQ(h.runs_s(), (std::vector<long>{10, 35, 40, 50, 60}));
}

TEST(Periodic, TickBeforeFirstCycleIsKept) {
  // Interval shorter than the first delay: the tick at 30 s waits and runs
  // right after the first cycle; the one at 60 s was dropped.
  Harness h({b::seconds(90), b::seconds(30), false});
  h.run_until(b::seconds(125));
  EXPECT_EQ(h.runs_s(), (std::vector<long>{90, 90, 120}));
}

TEST(Periodic, GateSkipsWork) {
  std::atomic<bool> leader{false};
  Harness h(
      {b::seconds(10), b::seconds(10), false}, [](size_t) { return Duration(0); }, [&] { return leader.load(); });
  h.run_until(b::seconds(25));
  EXPECT_TRUE(h.runs_s().empty());
  leader = true;
  h.run_until(b::seconds(40));
  EXPECT_EQ(h.runs_s(), (std::vector<long>{30, 40}));
}

TEST(Periodic, CancelDuringFirstWaitRunsNothing) {
  b::FakeClock clock(TimePoint(b::seconds(0)));
  auto [ctx, cancel] = Context::background().with_cancel();
  std::atomic<int> runs{0};
  auto t =
      b::start_periodic(ctx, clock, {b::seconds(30), b::seconds(30), false}, nullptr, [&](const Context&) { ++runs; });
  ASSERT_TRUE(clock.await_waiters(1, b::seconds(10)));
  cancel();
  t.join();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace pellomar
