// The runner behind every background worker of the console.
//
// A worker waits `first_delay`, runs a cycle, and then runs a cycle at every
// tick of its interval. Ticks lie on a fixed grid: counted from the worker's
// start (the usual case), or from the end of the first cycle
// (`interval_from_first_cycle`). Ticks never pile up: a tick that falls due
// while a cycle runs (or before the first cycle) is kept and starts the next
// cycle as soon as the running one ends; further ticks meanwhile are dropped.
//
// Each cycle first asks `gate` (leadership, when several console nodes run);
// a cycle whose gate says no does nothing. The runner stops at its next wait
// once `ctx` is done; a wait ended by the context runs no cycle.
#pragma once

#include <functional>
#include <thread>

#include "internal/platform/base/clock.hpp"
#include "internal/platform/base/context.hpp"

namespace pellomar::platform::base {

struct PeriodicOptions {
  Duration first_delay{};
  Duration interval{};
  bool interval_from_first_cycle = false;
};

using CycleFn = std::function<void(const Context&)>;
using GateFn = std::function<bool()>;

// Runs on the calling thread until ctx is done.
void run_periodic(const Context& ctx, const Clock& clock, const PeriodicOptions& options, const GateFn& gate,
                  const CycleFn& cycle);

// Runs run_periodic on a thread of its own; joining the thread waits for the
// worker to notice that ctx is done.
std::jthread start_periodic(Context ctx, const Clock& clock, PeriodicOptions options, GateFn gate, CycleFn cycle);

}  // namespace pellomar::platform::base
