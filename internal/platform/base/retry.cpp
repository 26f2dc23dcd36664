/*
 * Repeats a failing step over a fixed list of waits, and keeps a doubling wait for steps that are
 * restarted.
 */
#include "internal/platform/base/retry.hpp"

#include <algorithm>

namespace pellomar::platform::base {

Status retry_with_waits(const Context& ctx, const Clock& clock, std::span<const Duration> waits,
                        const std::function<Status(int attempt)>& attempt,
                        const std::function<bool(const Error& failure, int attempt, Duration wait)>& again) {
  for (size_t n = 1;; ++n) {
    Status st = attempt(static_cast<int>(n));
    // With two waits the third failure returns here, before `again` is asked.
    if (st.ok() || n > waits.size()) return st;
    const Duration wait = waits[n - 1];
    if (again && !again(st.error(), static_cast<int>(n), wait)) return st;
    if (!clock.sleep_for(ctx, wait)) return ctx.err();
  }
}

bool restart_waits::wait(const Context& ctx, const Clock& clock) {
  const bool waited = clock.sleep_for(ctx, next_) && !ctx.done();
  // The wait grows even when the context cut it short.
  next_ = std::min(next_ * 2, max_);
  return waited;
}

}  // namespace pellomar::platform::base
