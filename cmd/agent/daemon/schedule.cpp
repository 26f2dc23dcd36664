/*
 * Derives a random first delay and UTC hour positions from the arguments alone, keeping no state
 * between calls.
 */
#include "cmd/agent/daemon/schedule.hpp"

#include <bit>
#include <cstdint>

namespace pellomar::agent::daemon {

Duration initialBackupDelay(const link::Config& cfg, platform::base::RandomSource& random) {
  if (cfg.BackupSplay <= Duration::zero()) return Duration::zero();
  Duration bound = cfg.BackupSplay;
  if (cfg.BackupInterval > Duration::zero() && cfg.BackupInterval < bound) bound = cfg.BackupInterval;
  // The bound is positive here, so n - 1 cannot wrap.
  const auto n = static_cast<uint64_t>(bound.count());
  // Uniform by rejection: draw as many bits as n - 1 needs, retry above it.
  const uint64_t mask = n == 1 ? 0 : (~uint64_t{0} >> std::countl_zero(n - 1));
  for (;;) {
    uint64_t v = 0;
    if (!random.fill(&v, sizeof v).ok()) return Duration::zero();
    // For n = 10 the mask is 15: a masked 12 is redrawn, a 9 is returned.
    v &= mask;
    if (v < n) return Duration(static_cast<int64_t>(v));
  }
}

Duration durationUntilNextHour(TimePoint now) {
  const auto since = now.time_since_epoch();
  // Floor, unlike truncation, also holds before the epoch: -10 min floors to -1 h, leaving a wait
  // of 10 min.
  auto hours = std::chrono::floor<std::chrono::hours>(since);
  return std::chrono::duration_cast<Duration>(hours + std::chrono::hours(1) - since);
}

int utcHour(TimePoint now) {
  const auto hours = std::chrono::floor<std::chrono::hours>(now.time_since_epoch()).count();
  // The remainder keeps the sign, so hour -1 gives -1, then 23.
  return static_cast<int>(((hours % 24) + 24) % 24);
}

}  // namespace pellomar::agent::daemon
