#include "internal/platform/base/clock.hpp"

#include <memory>

namespace pellomar::platform::base {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  bool sleep_until(const Context& ctx, TimePoint t) const override {
    // Wall time can jump; sleep on the monotonic clock for the distance
    // and re-check, so a jump backwards does not oversleep for long.
    for (;;) {
      const auto left = t - now();
      if (left.count() <= 0) return !ctx.done();
      const Duration slice = std::min<Duration>(left, seconds(60));
      if (!ctx.sleep_for(slice)) return false;
    }
  }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::sleep_until(const Context& ctx, TimePoint t) const {
  auto reg = ctx.on_cancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  auto slot = targets_.insert(t);
  cv_.notify_all();
  bool reached = true;
  for (;;) {
    if (now_ >= t) break;
    if (ctx.done()) {
      reached = false;
      break;
    }
    // Poll a context deadline, which fires no callback, in short real slices.
    cv_.wait_for(lock, std::chrono::milliseconds(ctx.has_deadline() ? 5 : 200));
  }
  targets_.erase(slot);
  cv_.notify_all();
  return reached;
}

void FakeClock::set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
  cv_.notify_all();
}

int FakeClock::blocked_locked() const {
  return static_cast<int>(std::distance(targets_.upper_bound(now_), targets_.end()));
}

int FakeClock::waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocked_locked();
}

bool FakeClock::await_waiters(int n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return blocked_locked() >= n; });
}

}  // namespace pellomar::platform::base
