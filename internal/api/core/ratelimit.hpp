// rateLimiter: a fixed-window counter per key, in memory.
//
// allow(key) counts one attempt: a key without a bucket, or whose window
// began at least `window` ago, gets a new window with a count of 1; a key
// that has used up `limit` attempts in its window is refused (the refused
// attempt is not counted and does not prolong the window); otherwise the
// count goes up. A limit of 0 or less allows everything. resetKey() forgets
// a key. take() is allow() that hands back the counted attempt, so that an
// attempt that turned out not to be what the limit is for (a sign-in that
// succeeded) can be given back with refund(): the slot is reserved before
// the outcome is known, so simultaneous attempts still never share the
// last one.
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
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

  // One counted attempt of a key in the window it was counted in.
  struct attempt {
    std::string key;
    uint64_t window = 0;  // which of the key's windows; 0: nothing counted
  };
  // As allow(); nullopt when refused. With the limiter off nothing is
  // counted and the attempt handed back refunds nothing.
  std::optional<attempt> take(std::string_view key);
  // Takes the attempt off its key's count while its window lasts; an
  // attempt of a window that has since passed or been reset is gone anyway.
  void refund(const attempt& a);
  // Buckets held now (swept ones are gone).
  size_t size() const;

 private:
  struct rateBucket {
    int count = 0;
    base::MonoTime windowAt;
    uint64_t window = 0;  // unique over the limiter's life
  };
  void sweepLocked(base::MonoTime now);

  const int limit_;
  const Duration window_;
  MonoClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, rateBucket> buckets_;
  base::MonoTime lastSweep_;
  uint64_t windows_ = 0;
};

}  // namespace pellomar::api
