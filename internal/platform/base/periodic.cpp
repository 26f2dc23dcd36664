/*
 * Runs a gated cycle at the points of a time grid, on the caller's thread or on a new one. After
 * the first cycle, a tick already due runs at once and one still ahead is slept for. Both paths
 * count from the grid's start, so lateness does not add up.
 */
#include "internal/platform/base/periodic.hpp"

namespace pellomar::platform::base {

namespace {

// The first grid point start + k*interval (k >= 1) that lies after t.
TimePoint next_after(TimePoint start, Duration interval, TimePoint t) {
  if (t < start + interval) return start + interval;
  // With start 0 and interval 10 s, t = 35 s gives k = 4, so 40 s; t = 40 s gives 50 s.
  const auto k = (t - start) / interval + 1;
  return start + interval * k;
}

}  // namespace

void run_periodic(const Context& ctx, const Clock& clock, const PeriodicOptions& options, const GateFn& gate,
                  const CycleFn& cycle) {
  auto run_cycle = [&] {
    if (!gate || gate()) cycle(ctx);
  };
  // next_after() divides by the interval, so it must not be zero.
  const Duration interval = options.interval.count() > 0 ? options.interval : seconds(1);
  TimePoint grid_start = clock.now();
  if (!clock.sleep_until(ctx, grid_start + options.first_delay)) return;
  run_cycle();
  if (options.interval_from_first_cycle) grid_start = clock.now();
  TimePoint next_tick = grid_start + interval;
  for (;;) {
    if (ctx.done()) return;
    const TimePoint now = clock.now();
    if (next_tick <= now) {
      // One tick fell due while we were busy: it is kept, the rest dropped.
      next_tick = next_after(grid_start, interval, now);
      run_cycle();
      continue;
    }
    if (!clock.sleep_until(ctx, next_tick)) return;
    next_tick = next_after(grid_start, interval, next_tick);
    run_cycle();
  }
}

std::jthread start_periodic(Context ctx, const Clock& clock, PeriodicOptions options, GateFn gate, CycleFn cycle) {
  // The clock is held by reference and must outlive the thread.
  return std::jthread([ctx = std::move(ctx), &clock, options, gate = std::move(gate), cycle = std::move(cycle)] {
    run_periodic(ctx, clock, options, gate, cycle);
  });
}

}  // namespace pellomar::platform::base
