// The timing rules of the daemon's clocks that depend on chance or on the
// wall clock, as pure functions of what they are given.
#pragma once

#include "cmd/agent/link/config.hpp"
#include "internal/platform/base/random.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::agent::daemon {

// The delay of the first scheduled backup: 0 when BackupSplay is 0 or
// below; otherwise a whole number of nanoseconds drawn uniformly from
// [0, bound), the bound being the splay lowered to BackupInterval when that
// is positive and smaller. 0 when the random source fails.
Duration initialBackupDelay(const link::Config& cfg, platform::base::RandomSource& random);

// From `now` to the next full UTC hour: more than 0, at most one hour.
Duration durationUntilNextHour(TimePoint now);

// The hour of the day of `now` in UTC, 0 to 23.
int utcHour(TimePoint now);

}  // namespace pellomar::agent::daemon
