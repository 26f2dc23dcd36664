// rateLimiter: a fixed-window counter per key, in memory.
//
// allow(key) counts one attempt: a key without a bucket, or whose window
// began at least `window` ago, gets a new window with a count of 1; a key
// that has used up `limit` attempts in its window is refused (the refused
// attempt is not counted and does not prolong the window); otherwise the
// count goes up. A limit of 0 or less allows everything. resetKey() forgets
// a key.
//
// Time is taken from a monotonic clock (injectable for tests), so wall-clock
// changes open or close no window. Buckets whose window has passed behave
// exactly like missing ones; they are swept out once per window, so a flood
// of distinct keys (addresses, e-mails) cannot grow memory without bound.
//
// All methods are safe from any number of threads; each call is one short
// critical section on the limiter's mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::api {

class rateLimiter {
 public:
  using MonoClock = std::function<base::MonoTime()>;

  rateLimiter(int limit, Duration window, MonoClock clock = nullptr);

  bool allow(std::string_view key);
  void resetKey(std::string_view key);
  // Buckets held now (swept ones are gone).
  size_t size() const;

 private:
  struct rateBucket {
    int count = 0;
    base::MonoTime windowAt;
  };
  void sweepLocked(base::MonoTime now);

  const int limit_;
  const Duration window_;
  MonoClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, rateBucket> buckets_;
  base::MonoTime lastSweep_;
};

}  // namespace pellomar::api
