// Wall and CPU time of one measured stretch, printed as the "name value"
// lines the run scripts read. openssl speed divides by CPU time; on a shared
// machine the wall time also holds the waits for a core.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace pellomar::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Timer {
 public:
  Timer() : wall0_(Clock::now()), cpu0_(thread_cpu_seconds()) {}
  // Prints "<name>_mb_per_s" over wall time and "<name>_cpu_mb_per_s" over
  // CPU time for `bytes` bytes (MB = 10^6 bytes, as openssl speed counts).
  void report(const char* name, uint64_t bytes) const {
    const double wall = seconds_since(wall0_), cpu = thread_cpu_seconds() - cpu0_;
    std::printf("%s_mb_per_s %.1f\n", name, static_cast<double>(bytes) / wall / 1e6);
    std::printf("%s_cpu_mb_per_s %.1f\n", name, static_cast<double>(bytes) / cpu / 1e6);
  }

 private:
  Clock::time_point wall0_;
  double cpu0_;
};

}  // namespace pellomar::bench
