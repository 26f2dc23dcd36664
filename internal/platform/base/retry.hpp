// Retrying a step that can fail for a passing reason, with fixed waits.
//
// retry_with_waits() runs `attempt` (given the try's number, from 1) until
// it succeeds or has run once more than `waits` has entries; after the
// n-th failed try it waits waits[n-1] on `clock`. `again`, when given, is
// asked before each wait, with the failure, the try's number and the wait
// to come; answering false ends the retry with that failure (one that
// another try would not mend), and it is the place to log the retry. A
// context that ends during a wait ends the retry with ctx.err(). The last
// failure comes back as the attempt gave it, so the attempt words the
// final error itself ("all 3 attempts failed: ...").
//
// It keeps no state; safe to call from several threads.
//
// restart_waits are the waits between the restarts of a step that runs
// until it is stopped (a stream that ends and is started again): `first`,
// doubled after every wait up to `max`; reset() begins at `first` again. An
// object is used by one thread.
#pragma once

#include <functional>
#include <span>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::base {

Status retry_with_waits(const Context& ctx, const Clock& clock, std::span<const Duration> waits,
                        const std::function<Status(int attempt)>& attempt,
                        const std::function<bool(const Error& failure, int attempt, Duration wait)>& again = nullptr);

class restart_waits {
 public:
  restart_waits(Duration first, Duration max) : first_(first), max_(max), next_(first) {}
  // The wait the next call to wait() waits.
  Duration next() const { return next_; }
  // Waits next() on `clock` and doubles the wait after it; false when ctx
  // ended first.
  bool wait(const Context& ctx, const Clock& clock);
  void reset() { next_ = first_; }

 private:
  Duration first_, max_, next_;
};

}  // namespace pellomar::platform::base
