// Clock: the source of wall-clock time for every rule that depends on it, so
// tests can age rows and fire timers without sleeping.
//
// real_clock() is the system clock. FakeClock only moves when told; waits on
// it wake when it is advanced past their time or when their context is done.
// Both are safe to use from several threads.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits until the clock reads at least `t`; false when `ctx` ended the wait.
  virtual bool sleep_until(const Context& ctx, TimePoint t) const = 0;
  bool sleep_for(const Context& ctx, Duration d) const { return sleep_until(ctx, now() + d); }
};

const Clock& real_clock();

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start);
  TimePoint now() const override;
  bool sleep_until(const Context& ctx, TimePoint t) const override;

  void set(TimePoint t);
  void advance(Duration d);
  // Number of threads blocked in sleep_until on a time that has not come
  // yet; lets a test wait until a worker has reached its next wait before it
  // advances the clock.
  int waiters() const;
  // Blocks (in real time, at most `timeout`) until at least n threads wait.
  bool await_waiters(int n, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int blocked_locked() const;
  TimePoint now_;
  mutable std::multiset<TimePoint> targets_;
};

}  // namespace pellomar::platform::base

namespace pellomar {
using platform::base::Clock;
using platform::base::FakeClock;
using platform::base::real_clock;
}  // namespace pellomar
